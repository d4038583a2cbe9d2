'use strict';
// The engine's events as JavaScript sees them, from the test desktop: "power-sleep" from a stand-in
// logind on a test bus, and "audio-level" while a preview runs in a test window with a tone playing
// into the desktop's microphone.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const readline = require('node:readline');
const { execFileSync, spawn } = require('node:child_process');
const { addonPath, awaitable, buildDir, load, logsDir, eventually, handle4, toolEnv } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const desktop = !!process.env.BREVANT_TEST_DESKTOP;
const skipManager = (!has(m.CaptureManager, 'getVideoDeviceList') && 'the device manager is not in this build') ||
  (!desktop && 'needs the test desktop (tests/env/with-desktop)');
const skipPreview = (!has(m.AggregateSession, 'startPreview', 'stopPreview', 'setVideoDevice', 'setAudioDevice') &&
  'the capture session is not in this build') || skipManager;

// A child process whose standard output is read a line at a time.
function lineChild(file, args, env = process.env) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const queue = [];
  let wake = null;
  readline.createInterface({ input: child.stdout }).on('line', (l) => { queue.push(l); if (wake) wake(); });
  const exited = new Promise((r) => child.once('exit', r));
  return {
    child,
    async next() {
      while (!queue.length) {
        const ended = await Promise.race([new Promise((r) => { wake = () => r(false); }), exited.then(() => true)]);
        if (ended && !queue.length) throw new Error(`${path.basename(file)} ended`);
      }
      return queue.shift();
    },
    send(line) { child.stdin.write(`${line}\n`); },
    close() { child.stdin.end(); return exited; },
  };
}

// On a bus of its own, so that the sleep inhibitors of the other test processes on the desktop's bus
// stay out of it: a dbus-daemon, the stand-in logind on it, and a child Node process whose system bus
// it is, printing each event of its CaptureManager as a JSON line.
test('"power-sleep" from logind on a test bus: true going to sleep, false on waking', { skip: skipManager }, async () => {
  const bus = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1', '--nopidfile'],
    { encoding: 'utf8', env: toolEnv() }).trim().split('\n');
  const [address, busPid] = [bus[0], Number(bus[1])];
  const logind = lineChild(path.join(buildDir, 'fake_logind'), [address]);
  let node = null;
  try {
    assert.strictEqual(await logind.next(), 'ready');
    node = lineChild(process.execPath, ['-e', `
      const m = require(${JSON.stringify(addonPath)});
      m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)} });
      const c = new m.CaptureManager(() => console.log('success'), (e) => console.log(JSON.stringify({ error: e })),
        (e) => console.log(JSON.stringify(e)));
      c.getAudioDeviceList();
      setInterval(() => {}, 1000);`], { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address });
    assert.strictEqual(await node.next(), 'success');
    assert.strictEqual(await logind.next(), 'inhibited');
    logind.send('sleep 1');
    assert.strictEqual(await logind.next(), 'ok');
    assert.deepStrictEqual(JSON.parse(await node.next()), { event: 'power-sleep', data: true });
    // The sleep delay is let go once the event is out, and taken again for the next sleep.
    assert.strictEqual(await logind.next(), 'released');
    logind.send('sleep 0');
    assert.strictEqual(await logind.next(), 'ok');
    assert.deepStrictEqual(JSON.parse(await node.next()), { event: 'power-sleep', data: false });
    assert.strictEqual(await logind.next(), 'inhibited');
  } finally {
    if (node) node.child.kill();
    await logind.close();
    process.kill(busPid);
  }
});

// A session over the test desktop's screen and microphone, with an input type of each.
async function sessionWithDevices() {
  const manager = awaitable(m.CaptureManager);
  const screen = (await manager.call('getVideoDeviceList')).find((d) => d.capture_type === 'screen');
  const mic = (await manager.call('getAudioDeviceList')).find((d) => d.device_id === 'brevant_mic');
  assert.ok(screen && mic, 'a screen and brevant_mic in the test desktop');
  const session = awaitable(m.AggregateSession);
  await session.call('setVideoDevice', screen.device_id);
  await session.call('setVideoInputType', (await session.call('getVideoInputTypeList'))[0].description);
  await session.call('setAudioDevice', mic.device_id);
  await session.call('setAudioInputType', (await session.call('getAudioInputTypeList'))[0].description);
  return session;
}

test('"audio-level" during a preview in a test window, louder while a tone plays', { skip: skipPreview }, async () => {
  const windows = lineChild(path.join(buildDir, 'test_windows'), [String(process.pid), 'preview host']);
  const tone = spawn('bash', ['-c', 'sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth 20 sine 440 vol 0.5 | ' +
    'pacat --device=brevant_sink --rate=48000 --channels=2 --format=s16le'], { stdio: 'ignore', detached: true, env: toolEnv() });
  try {
    const id = Number(await windows.next());
    assert.strictEqual(await windows.next(), 'ready');
    const session = await sessionWithDevices();
    await session.call('startPreview', handle4(id));
    const levels = () => session.events.filter((e) => e.event === 'audio-level');
    await eventually(() => levels().some((e) => e.data.Channel0 > 1 && e.data.Channel1 > 1), 'a level above silence');
    for (const e of levels()) {
      assert.deepStrictEqual(Object.keys(e.data), ['Channel0', 'Channel1']);
      for (const v of Object.values(e.data)) assert.ok(v >= 0 && v <= 100, JSON.stringify(e.data));
    }
    await session.call('stopPreview');
    await session.call('shutDown');
  } finally {
    process.kill(-tone.pid);
    await windows.close();
  }
});

test('startPreview on an id that names no window reports "Invalid NSView - no window available"', { skip: skipPreview }, async () => {
  const session = await sessionWithDevices();
  const error = await session.call('startPreview', handle4(0x7ffffff0)).then(() => null, (e) => e);
  assert.ok(error, 'startPreview fails');
  assert.strictEqual(error.description, 'Invalid NSView - no window available');
  assert.strictEqual(error.domain, 'com.tesmora.brevant.EngineError');
  await session.call('shutDown');
});
