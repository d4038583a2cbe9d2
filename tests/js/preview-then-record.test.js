'use strict';
// A preview that could not start (its window id names no window), stopped, and then a recording of the
// same session, on the test desktop's screen while nothing on it changes: the failed preview leaves
// nothing behind, so the file holds the screen's video at the rate asked for the whole recording, beside
// the microphone's sound.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { awaitable, handle4, load, logsDir, tempDir, toolEnv } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const ready = has(m.CaptureManager, 'getVideoDeviceList', 'getAudioDeviceList') &&
  has(m.AggregateSession, 'setVideoDevice', 'startPreview', 'stopPreview', 'buildRecord', 'startRecord', 'stopRecord', 'shutDown');

function ffprobe(file) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_format', '-show_streams', '-of', 'json', file],
    { encoding: 'utf8', env: toolEnv() }));
}

// The highest window id the server could hand out plus one: no window has it.
const noWindow = 0x3fffffff;

test('a recording after a failed preview has its video', { skip: !ready && 'the capture sessions are not in this build yet' }, async () => {
  const dir = tempDir('brevant-preview-rec-');
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: dir });
  const manager = awaitable(m.CaptureManager);
  const session = awaitable(m.AggregateSession);
  const screen = (await manager.call('getVideoDeviceList')).find((d) => d.capture_type === 'screen');
  const mic = (await manager.call('getAudioDeviceList')).find((d) => d.device_id === 'brevant_mic');
  assert.ok(screen && mic, 'a screen and "brevant_mic" in the test desktop');
  await session.call('setVideoDevice', screen.device_id);
  const type = (await session.call('getVideoInputTypeList')).find((t) => t.height === 720 && t.fps === 30);
  assert.ok(type, '720p at 30 frames a second is offered');
  await session.call('setVideoInputType', type.description);
  await session.call('setAudioDevice', mic.device_id);
  await session.call('setAudioInputType', (await session.call('getAudioInputTypeList'))[0].description);

  const failed = await session.call('startPreview', handle4(noWindow)).then(() => null, (e) => e);
  assert.ok(failed, 'startPreview with a window id that names no window fails');
  assert.strictEqual(failed.description, 'Invalid NSView - no window available');
  assert.strictEqual(await session.call('stopPreview'), undefined);
  // Longer than the screen input's last frame stays fresh (2 s), on a screen where nothing changes.
  await new Promise((r) => setTimeout(r, 2500));

  const built = await session.call('buildRecord', 'after-preview.mp4');
  assert.strictEqual(built.path, path.join(dir, 'after-preview.mp4'));
  await session.call('startRecord');
  const started = Date.now();
  await new Promise((r) => setTimeout(r, 2500));
  await session.call('stopRecord');
  const recorded = (Date.now() - started) / 1000;
  await session.call('shutDown');
  await manager.call('shutDown');

  const probe = ffprobe(built.path);
  const video = probe.streams.find((s) => s.codec_type === 'video');
  const audio = probe.streams.find((s) => s.codec_type === 'audio');
  assert.ok(audio, 'the sound is recorded');
  assert.ok(video, `the video is recorded: ${JSON.stringify(probe.streams.map((s) => s.codec_type))}`);
  assert.deepStrictEqual([video.width, video.height], [1280, 720]);
  const duration = Number(video.duration);
  const frames = Number(video.nb_read_frames);
  // The whole recording, at the rate asked.
  for (const other of [Number(audio.duration), Number(probe.format.duration)])
    assert.ok(Math.abs(duration - other) < 0.2, `video ${duration} s, recording ${other} s`);
  assert.ok(duration > recorded - 0.5, `video ${duration} s of ${recorded} s recorded`);
  assert.ok(Math.abs(frames / duration - 30) < 3, `${frames} frames in ${duration} s`);
});
