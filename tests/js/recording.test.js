'use strict';
// A recording and the engine's events, driven from JavaScript. These need the capture sessions and the
// device manager: each test runs once the methods it calls are offered by the addon.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { addonPath, awaitable, decodesCleanly, load, eventually, logsDir, screenRecording, tempDir, toolEnv } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const recordingReady = has(m.CaptureManager, 'getVideoDeviceList', 'getAudioDeviceList', 'recoverMP4File') &&
  has(m.AggregateSession, 'setVideoDevice', 'setAudioDevice', 'buildRecord', 'startRecord', 'stopRecord', 'shutDown');
const skipRecording = !recordingReady && 'the capture sessions are not in this build yet';

function ffprobe(file) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file], { encoding: 'utf8', env: toolEnv() }));
}

test('a recording of the screen and a microphone passes ffprobe and holds the stop information', { skip: skipRecording }, async () => {
  const dir = tempDir('brevant-rec-');
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: dir });
  const { manager, session, built } = await screenRecording(m, 'js-recording.mp4');
  assert.deepStrictEqual(built, { path: path.join(dir, 'js-recording.mp4'), id: session.obj.m_sessionId });
  assert.deepStrictEqual(await session.call('startRecord'), built);
  // Something to see: the pointer moves while the screen is recorded.
  for (let i = 0; i < 10; ++i) {
    execFileSync('xdotool', ['mousemove', String(100 + 40 * i), String(100 + 20 * i)], { env: toolEnv() });
    await new Promise((r) => setTimeout(r, 150));
  }
  const stopped = await session.call('stopRecord', { title: 'from js', n: 3, nested: { ok: true } });
  assert.deepStrictEqual(stopped, built);
  assert.strictEqual(await session.call('shutDown'), undefined);
  const probe = ffprobe(stopped.path);
  assert.deepStrictEqual(probe.streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
  const video = probe.streams.find((s) => s.codec_type === 'video');
  assert.deepStrictEqual([video.width, video.height], [1280, 720]);
  assert.ok(Number(probe.format.duration) > 1, probe.format.duration);
  decodesCleanly(stopped.path);
  // The stop information is kept in the file as compact JSON, keys in the order given.
  assert.ok(fs.readFileSync(stopped.path).includes('{"title":"from js","n":3,"nested":{"ok":true}}'));
  // Finalised: no side files are left beside it.
  assert.ok(!fs.existsSync(`${stopped.path}.metadata`) && !fs.existsSync(`${stopped.path}.mediatypes`));
  // The device manager measures it.
  const duration = await manager.call('getMediaFileDuration', stopped.path);
  assert.ok(Math.abs(duration - Number(probe.format.duration)) < 0.2, `${duration} vs ${probe.format.duration}`);
  await manager.call('shutDown');
});

test('a recording that cannot start reports the engine error object', { skip: skipRecording }, async () => {
  const session = awaitable(m.AggregateSession);
  // No device chosen: the build fails, with the engine's error object.
  const error = await session.call('buildRecord', 'nothing.mp4').then(() => null, (e) => e);
  assert.ok(error, 'buildRecord without devices fails');
  assert.strictEqual(error.domain, 'com.tesmora.brevant.EngineError');
  assert.strictEqual(typeof error.description, 'string');
  assert.strictEqual(error.userInfo.NSLocalizedDescription, error.description);
  await assert.rejects(session.call('startRecord'));
  await session.call('shutDown');
});

test('a killed Node process leaves a file that recoverMP4File makes playable', { skip: skipRecording }, async () => {
  const dir = tempDir('brevant-kill-');
  const child = spawn(process.execPath, ['-e', `
    const m = require(${JSON.stringify(addonPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(dir)}, recordingsDir: ${JSON.stringify(dir)} });
    const waiting = [];
    const mk = (C) => new C((v) => waiting.shift()(v), (e) => { console.error(JSON.stringify(e)); process.exit(3); }, () => {});
    const cm = mk(m.CaptureManager), s = mk(m.AggregateSession);
    const call = (o, f, ...a) => new Promise((r) => { waiting.push(r); o[f](...a); });
    (async () => {
      const screen = (await call(cm, 'getVideoDeviceList')).find((d) => d.capture_type === 'screen');
      const mic = (await call(cm, 'getAudioDeviceList')).find((d) => d.device_id === 'brevant_mic');
      await call(s, 'setVideoDevice', screen.device_id);
      await call(s, 'setVideoInputType', (await call(s, 'getVideoInputTypeList'))[0].description);
      await call(s, 'setAudioDevice', mic.device_id);
      await call(s, 'setAudioInputType', (await call(s, 'getAudioInputTypeList'))[0].description);
      const b = await call(s, 'buildRecord', 'killed.mp4');
      await call(s, 'startRecord');
      console.log(b.path);
      setInterval(() => {}, 1000);
    })();`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const file = await Promise.race([
    new Promise((resolve) => child.stdout.once('data', (d) => resolve(d.toString().trim()))),
    exited.then((e) => assert.fail(`the recording child ended early (${JSON.stringify(e)}): ${stderr}`)),
  ]);
  await eventually(() => fs.existsSync(`${file}.metadata`) && fs.statSync(`${file}.metadata`).size > 64 * 32, 'samples on disk');
  child.kill('SIGKILL');
  assert.strictEqual((await exited).signal, 'SIGKILL');
  // Interrupted: the side files are there and the file alone is no MP4 a player opens.
  assert.ok(fs.existsSync(`${file}.mediatypes`));
  assert.notStrictEqual(spawnSync('ffprobe', ['-v', 'error', file], { env: toolEnv() }).status, 0);
  const manager = awaitable(m.CaptureManager);
  const recovered = await manager.call('recoverMP4File', file, { recovered: true });
  assert.strictEqual(recovered, undefined);
  assert.deepStrictEqual(ffprobe(file).streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
  decodesCleanly(file);
  assert.ok(fs.readFileSync(file).includes('{"recovered":true}'));
  assert.ok(!fs.existsSync(`${file}.metadata`));
  // A file that is not there is an error object, not a crash.
  const missing = await manager.call('recoverMP4File', path.join(dir, 'none.mp4')).then(() => null, (e) => e);
  assert.ok(missing && typeof missing.description === 'string', 'recovering a missing file fails');
});

test('"mouse-click" from xdotool reaches the event callback', { skip: !has(m.CaptureManager, 'getVideoDeviceList') && 'the device manager is not in this build yet' }, async () => {
  const manager = awaitable(m.CaptureManager);
  await manager.call('getVideoDeviceList');
  execFileSync('xdotool', ['mousemove', '100', '200', 'click', '1'], { env: toolEnv() });
  const click = await eventually(() => manager.events.find((e) => e.event === 'mouse-click'), 'mouse-click');
  assert.deepStrictEqual(JSON.parse(click.data), { x: 100, y: 200 });
});

test('hot-plug of a test microphone raises "on-device-status-change"', { skip: !has(m.CaptureManager, 'getAudioDeviceList') && 'the device manager is not in this build yet' }, async () => {
  const manager = awaitable(m.CaptureManager);
  await manager.call('getAudioDeviceList');
  const id = execFileSync('pactl', ['load-module', 'module-null-source', 'source_name=brevant_js_hotplug'], { encoding: 'utf8', env: toolEnv() }).trim();
  try {
    const added = await eventually(() => manager.events.find((e) => e.event === 'on-device-status-change' && e.data.state === 'Added'), 'Added');
    assert.match(added.data.device_id, /brevant_js_hotplug/);
  } finally {
    execFileSync('pactl', ['unload-module', id], { env: toolEnv() });
  }
  await eventually(() => manager.events.find((e) => e.event === 'on-device-status-change' && e.data.state === 'Removed'), 'Removed');
});
