'use strict';
// Several sessions at once: four capture sessions of the real engine record the same screen and
// microphone together through the JavaScript API, as an application would. Prints each file's video
// frames against the frame rate asked (goal: every file at the rate, ratio 1.0) and the growth of this
// process's resident memory between 15 s and the end (goal: under 5 MB).
//
// Runs on a desktop with a microphone: `tests/env/with-desktop build/bench_sessions` (the test desktop has
// "brevant_mic"). BENCH_SESSIONS_SECONDS sets the length (60 by default), BENCH_SESSIONS_COUNT the number
// of sessions (4); BREVANT_ADDON names the addon (the build folder's by default).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const addon = process.env.BREVANT_ADDON || path.join(__dirname, '..', '..', 'build', 'brevant_engine.node');
const engine = require(addon);
const seconds = Number(process.env.BENCH_SESSIONS_SECONDS || 60);
const count = Number(process.env.BENCH_SESSIONS_COUNT || 4);
const fps = 30;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-bench-sessions-'));
engine.setConfiguration({ recordingsDir: dir, logsDir: dir, logLevel: 'warning' });

function awaitable(Cls) {
  const waiting = [];
  const settle = (how) => (v) => { const w = waiting.shift(); if (w) w[how](v); };
  const obj = new Cls(settle('resolve'), settle('reject'), () => {});
  return (method, ...args) => new Promise((resolve, reject) => { waiting.push({ resolve, reject }); obj[method](...args); });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMB = () => process.memoryUsage().rss / (1024 * 1024);

(async () => {
  const manager = awaitable(engine.CaptureManager);
  const screen = (await manager('getVideoDeviceList')).find((d) => d.capture_type === 'screen');
  const audio = await manager('getAudioDeviceList');
  const mic = audio.find((d) => d.device_id === 'brevant_mic') || audio[0];
  if (!screen || !mic) throw new Error('needs a screen and a microphone');
  const sessions = [];
  for (let i = 0; i < count; ++i) {
    const s = awaitable(engine.AggregateSession);
    await s('setVideoDevice', screen.device_id);
    const types = await s('getVideoInputTypeList');
    await s('setVideoInputType', (types.find((t) => t.height === 720 && t.fps === fps) || types[0]).description);
    await s('setAudioDevice', mic.device_id);
    await s('setAudioInputType', (await s('getAudioInputTypeList'))[0].description);
    sessions.push({ s, file: (await s('buildRecord', `session-${i + 1}.mp4`)).path });
  }
  await Promise.all(sessions.map((x) => x.s('startRecord')));
  const t0 = Date.now();
  await sleep(Math.min(15, seconds) * 1000);
  const at15 = rssMB();
  await sleep(Math.max(0, seconds * 1000 - (Date.now() - t0)));
  const atEnd = rssMB();
  for (const x of sessions) await x.s('stopRecord', {});
  for (const x of sessions) await x.s('shutDown');
  await manager('shutDown');

  console.log(`${count} sessions, ${seconds} s of the screen at ${fps} fps and ${mic.friendly_name}`);
  let worst = Infinity;
  for (const x of sessions) {
    const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_streams', '-of', 'json', x.file], { encoding: 'utf8' }));
    const v = out.streams.find((s) => s.codec_type === 'video');
    const a = out.streams.find((s) => s.codec_type === 'audio');
    const frames = v ? Number(v.nb_read_frames) : 0;
    const vd = v ? Number(v.duration) : 0;
    const ratio = vd > 0 ? frames / vd / fps : 0;
    worst = Math.min(worst, ratio);
    console.log(`  ${path.basename(x.file)}: video ${v ? `${frames} frames in ${vd.toFixed(2)} s` : 'MISSING'}, ` +
      `audio ${a ? `${Number(a.duration).toFixed(2)} s` : 'MISSING'}, frame rate / asked ${ratio.toFixed(3)}x`);
  }
  console.log(`worst frame rate / asked: ${worst.toFixed(3)}x (goal 1.0x, at least 25/30 = 0.833x)`);
  console.log(`resident memory: ${at15.toFixed(1)} MB at 15 s, ${atEnd.toFixed(1)} MB at ${seconds} s, ` +
    `growth ${(atEnd - at15).toFixed(2)} MB (goal under 5 MB)`);
  fs.rmSync(dir, { recursive: true, force: true });
})().catch((e) => {
  console.error('bench_sessions failed:', JSON.stringify(e));
  fs.rmSync(dir, { recursive: true, force: true });
  process.exit(1);
});
