'use strict';
// A recording and the engine's events, driven from JavaScript. These need the capture sessions and the
// device manager: each test runs once the methods it calls are offered by the addon.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { addonPath, load, eventually, logsDir } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const recordingReady = has(m.CaptureManager, 'getVideoDeviceList', 'getAudioDeviceList', 'recoverMP4File') &&
  has(m.AggregateSession, 'setVideoDevice', 'setAudioDevice', 'buildRecord', 'startRecord', 'stopRecord', 'shutDown');
const skipRecording = !recordingReady && 'the capture sessions are not in this build yet';

// Awaitable operations over an object made with the three callbacks.
function awaitable(Cls) {
  const waiting = [];
  const events = [];
  const settle = (how) => (v) => { const w = waiting.shift(); if (w) w[how](v); };
  const obj = new Cls(settle('resolve'), settle('reject'), (e) => events.push(e));
  const call = (method, ...args) => new Promise((resolve, reject) => { waiting.push({ resolve, reject }); obj[method](...args); });
  return { obj, call, events };
}

function ffprobe(file) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file], { encoding: 'utf8' }));
}
function decodesCleanly(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr.trim(), '', r.stderr);
}

async function devices(manager) {
  const video = await manager.call('getVideoDeviceList');
  const audio = await manager.call('getAudioDeviceList');
  return { screen: video.find((d) => d.capture_type === 'screen'), mic: audio[0] };
}

test('a recording of the screen and a microphone passes ffprobe and holds the stop information', { skip: skipRecording }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-rec-'));
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: dir });
  const manager = awaitable(m.CaptureManager);
  const session = awaitable(m.AggregateSession);
  const { screen, mic } = await devices(manager);
  assert.ok(screen && mic, 'a screen and a microphone in the test desktop');
  await session.call('setVideoDevice', screen.device_id);
  await session.call('setAudioDevice', mic.device_id);
  const built = await session.call('buildRecord', 'js-recording.mp4');
  assert.strictEqual(built.id, session.obj.m_sessionId);
  await session.call('startRecord');
  await new Promise((r) => setTimeout(r, 1500));
  const stopped = await session.call('stopRecord', { title: 'from js', n: 3 });
  await session.call('shutDown');
  const probe = ffprobe(stopped.path);
  assert.deepStrictEqual(probe.streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
  assert.ok(Number(probe.format.duration) > 0.5);
  decodesCleanly(stopped.path);
  assert.ok(fs.readFileSync(stopped.path).includes('"title":"from js"'));
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a killed Node process leaves a file that recoverMP4File makes playable', { skip: skipRecording }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-kill-'));
  const child = spawn(process.execPath, ['-e', `
    const m = require(${JSON.stringify(addonPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(dir)}, recordingsDir: ${JSON.stringify(dir)} });
    const waiting = [];
    const mk = (C) => new C((v) => waiting.shift()(v), (e) => { console.error(JSON.stringify(e)); process.exit(3); }, () => {});
    const cm = mk(m.CaptureManager), s = mk(m.AggregateSession);
    const call = (o, f, ...a) => new Promise((r) => { waiting.push(r); o[f](...a); });
    (async () => {
      const screen = (await call(cm, 'getVideoDeviceList')).find((d) => d.capture_type === 'screen');
      const mic = (await call(cm, 'getAudioDeviceList'))[0];
      await call(s, 'setVideoDevice', screen.device_id);
      await call(s, 'setAudioDevice', mic.device_id);
      const b = await call(s, 'buildRecord', 'killed.mp4');
      await call(s, 'startRecord');
      console.log(b.path);
    })();`], { stdio: ['ignore', 'pipe', 'inherit'] });
  const file = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(d.toString().trim())));
  await eventually(() => fs.existsSync(`${file}.metadata`) && fs.statSync(`${file}.metadata`).size > 64 * 32, 'samples on disk');
  child.kill('SIGKILL');
  await new Promise((r) => child.once('exit', r));
  const manager = awaitable(m.CaptureManager);
  const recovered = await manager.call('recoverMP4File', file);
  assert.strictEqual(recovered, undefined);
  decodesCleanly(file);
  assert.ok(!fs.existsSync(`${file}.metadata`));
  fs.rmSync(dir, { recursive: true, force: true });
});

test('"mouse-click" from xdotool reaches the event callback', { skip: !has(m.CaptureManager, 'getVideoDeviceList') && 'the device manager is not in this build yet' }, async () => {
  const manager = awaitable(m.CaptureManager);
  await manager.call('getVideoDeviceList');
  execFileSync('xdotool', ['mousemove', '100', '200', 'click', '1']);
  const click = await eventually(() => manager.events.find((e) => e.event === 'mouse-click'), 'mouse-click');
  assert.deepStrictEqual(JSON.parse(click.data), { x: 100, y: 200 });
});

test('hot-plug of a test microphone raises "on-device-status-change"', { skip: !has(m.CaptureManager, 'getAudioDeviceList') && 'the device manager is not in this build yet' }, async () => {
  const manager = awaitable(m.CaptureManager);
  await manager.call('getAudioDeviceList');
  const id = execFileSync('pactl', ['load-module', 'module-null-source', 'source_name=brevant_js_hotplug'], { encoding: 'utf8' }).trim();
  try {
    const added = await eventually(() => manager.events.find((e) => e.event === 'on-device-status-change' && e.data.state === 'Added'), 'Added');
    assert.match(added.data.device_id, /brevant_js_hotplug/);
  } finally {
    execFileSync('pactl', ['unload-module', id]);
  }
  await eventually(() => manager.events.find((e) => e.event === 'on-device-status-change' && e.data.state === 'Removed'), 'Removed');
});
