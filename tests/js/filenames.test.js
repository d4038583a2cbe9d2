'use strict';
// The recording's file name from JavaScript: a name the system would cut at a NUL byte, one file named
// by two sessions, and a recording stopped before it got anything. Each leaves the folder holding what
// was recorded and nothing else.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { awaitable, eventually, load, logsDir, tempDir, toolEnv } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const skip = !(has(m.CaptureManager, 'getVideoDeviceList', 'getAudioDeviceList') &&
  has(m.AggregateSession, 'setVideoDevice', 'setAudioDevice', 'buildRecord', 'startRecord', 'stopRecord', 'shutDown')) &&
  'the capture sessions are not in this build yet';

function ffprobe(file) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file], { encoding: 'utf8', env: toolEnv() }));
}

// A session of the test desktop's screen and its microphone "brevant_mic", recording into `dir`.
async function screenSession(dir) {
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: dir });
  const manager = awaitable(m.CaptureManager);
  const screen = (await manager.call('getVideoDeviceList')).find((d) => d.capture_type === 'screen');
  const audio = await manager.call('getAudioDeviceList');
  const mic = audio.find((d) => d.device_id === 'brevant_mic') || audio[0];
  assert.ok(screen && mic, 'a screen and a microphone in the test desktop');
  const session = awaitable(m.AggregateSession);
  await session.call('setVideoDevice', screen.device_id);
  const videoTypes = await session.call('getVideoInputTypeList');
  await session.call('setVideoInputType', (videoTypes.find((t) => t.height === 720 && t.fps === 30) || videoTypes[0]).description);
  await session.call('setAudioDevice', mic.device_id);
  await session.call('setAudioInputType', (await session.call('getAudioInputTypeList'))[0].description);
  return session;
}

const failureOf = (promise) => promise.then((v) => assert.fail(`succeeded with ${JSON.stringify(v)}`), (e) => e);

test('a file name holding a NUL byte is an error callback and nothing is made under the cut name', { skip }, async () => {
  const dir = tempDir('brevant-nul-');
  const session = await screenSession(dir);
  const error = await failureOf(session.call('buildRecord', 'take\0one.mp4'));
  assert.strictEqual(error.domain, 'com.tesmora.brevant.EngineError');
  assert.strictEqual(error.description, 'the file name holds a NUL byte');
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  assert.strictEqual(await session.call('shutDown'), undefined);
  assert.deepStrictEqual(fs.readdirSync(dir), []);
});

test('a second session naming the file of a live recording is refused and the recording stays whole', { skip }, async () => {
  const dir = tempDir('brevant-same-');
  const first = await screenSession(dir);
  const second = await screenSession(dir);
  const built = await first.call('buildRecord', 'same.mp4');
  await first.call('startRecord');
  const error = await failureOf(second.call('buildRecord', 'same.mp4'));
  assert.strictEqual(error.domain, 'com.tesmora.brevant.EngineError');
  assert.strictEqual(error.description, `the file is being recorded by another writer: ${built.path}`);
  // A stop of the refused session does not reach the other's file either.
  await failureOf(second.call('stopRecord', { by: 'second' }));
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepStrictEqual(await first.call('stopRecord', { by: 'first' }), built);
  await second.call('shutDown');
  await first.call('shutDown');

  const probe = ffprobe(built.path);
  assert.deepStrictEqual(probe.streams.map((s) => s.codec_type).sort(), ['audio', 'video']);
  const total = Number(probe.format.duration);
  assert.ok(total > 1.5 && total < 4, `recorded for 2 s, the file is ${total} s long`);
  for (const s of probe.streams) assert.ok(Math.abs(Number(s.duration) - total) < 0.2, `${s.codec_type} ${s.duration} of ${total} s`);
  const bytes = fs.readFileSync(built.path);
  assert.ok(bytes.includes('{"by":"first"}'));
  assert.ok(!bytes.includes('{"by":"second"}'));
  assert.deepStrictEqual(fs.readdirSync(dir).filter((f) => !f.endsWith('.jpg')), ['same.mp4']);
});

test('a recording built and stopped before any sample is an error and leaves the folder empty', { skip }, async () => {
  const dir = tempDir('brevant-empty-');
  const session = await screenSession(dir);
  await session.call('buildRecord', 'nothing.mp4');
  assert.ok(fs.existsSync(path.join(dir, 'nothing.mp4')));
  const before = session.reports;
  // The writer's failure reaches the error callback as it happens, then the stop reports it.
  const error = await failureOf(session.call('stopRecord'));
  assert.strictEqual(typeof error.description, 'string');
  await eventually(() => session.reports === before + 2, 'the report of the stop');
  assert.deepStrictEqual(fs.readdirSync(dir), []);
  await session.call('shutDown');
  assert.deepStrictEqual(fs.readdirSync(dir), []);
});
