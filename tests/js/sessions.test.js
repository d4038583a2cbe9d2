'use strict';
// Several capture sessions of the real engine at once, and the paths that used to lose the picture while
// every call reported success: each row records, and every file it makes is checked with ffprobe for a
// video stream as long as the recording whose frames come at least 25 a second.
//
// The file runs over an X server of its own (it defines monitors with xrandr, which would disturb the
// other test files on the shared test desktop); the microphone is the test desktop's "brevant_mic".
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { awaitable, handle4, load, logsDir, tempDir, toolEnv } = require('./support');

const haveDesktop = Boolean(process.env.BREVANT_TEST_DESKTOP && process.env.PULSE_SERVER);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private Xvfb; DISPLAY points at it before the engine's display layer is first used.
let xvfb = null;
async function startXvfb() {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(text.trim()); });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
    setTimeout(() => reject(new Error('Xvfb gave no display number')), 10000);
  });
  process.env.DISPLAY = `:${number}`;
  // Neither the server nor its pipe keeps this process alive.
  xvfb.stdio[3].destroy();
  xvfb.unref();
}
// Ended with SIGTERM, Xvfb removes its socket and lock file; SIGKILL at exit is the last resort.
async function stopXvfb() {
  if (!xvfb || xvfb.exitCode !== null) return;
  const gone = new Promise((r) => xvfb.once('exit', r));
  xvfb.ref();  // its end is waited for
  xvfb.kill('SIGTERM');
  await gone;
}
process.on('exit', () => { if (xvfb && xvfb.exitCode === null) xvfb.kill('SIGKILL'); });

function probe(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-show_format', '-show_streams', '-of', 'json', file],
    { encoding: 'utf8', env: toolEnv() }));
  return { format: out.format, video: out.streams.find((s) => s.codec_type === 'video'), audio: out.streams.find((s) => s.codec_type === 'audio') };
}

// The recording of `file` lasted `seconds`: its video is as long (within 0.2 s) and has at least 25
// decoded frames a second; its audio is there too, as long as the video.
function expectFullVideo(file, seconds, what) {
  const p = probe(file);
  const tag = `${what}: ${path.basename(file)}`;
  assert.ok(p.video, `${tag} has a video stream (streams: ${JSON.stringify([p.video, p.audio].filter(Boolean).map((s) => s.codec_type))})`);
  assert.ok(p.audio, `${tag} has an audio stream`);
  const vd = Number(p.video.duration), ad = Number(p.audio.duration), frames = Number(p.video.nb_read_frames);
  assert.ok(Math.abs(vd - seconds) <= 0.2, `${tag}: video lasts ${vd} s (audio ${ad} s), the recording ${seconds} s`);
  assert.ok(Math.abs(vd - ad) <= 0.2, `${tag}: video ${vd} s, audio ${ad} s`);
  assert.ok(frames >= 25 * vd, `${tag}: ${frames} frames in ${vd} s`);
}

let manager = null;
let devices = null;

let live = [];  // the sessions of the running row, shut down after it whatever its outcome

async function newSession(screen, { audioOnly = false } = {}) {
  const s = awaitable(m.AggregateSession);
  live.push(s);
  if (!audioOnly) {
    await s.call('setVideoDevice', screen.device_id);
    const types = await s.call('getVideoInputTypeList');
    const type = types.find((t) => t.height === 720 && t.fps === 30) || types.find((t) => t.fps === 30) || types[0];
    await s.call('setVideoInputType', type.description);
  }
  await s.call('setAudioDevice', devices.mic.device_id);
  const audioTypes = await s.call('getAudioInputTypeList');
  await s.call('setAudioInputType', audioTypes[0].description);
  return s;
}

// Records `sessions` (each { s, file }) for `seconds`; started together or `stagger` ms apart. Returns
// the seconds each one recorded, measured from its start's report to its stop.
async function record(sessions, seconds, stagger = 0) {
  // The aligner starts them together once each has asked: a start waits for the others' samples.
  const started = [];
  const starts = [];
  for (const [i, x] of sessions.entries()) {
    if (i && stagger) await sleep(stagger);
    starts.push(x.s.call('startRecord').then(() => { started[i] = Date.now(); }));
  }
  await Promise.all(starts);
  await sleep(seconds * 1000);
  const lasted = [];
  for (const x of sessions) {
    const stopAt = Date.now();
    await x.s.call('stopRecord', { row: true });
    lasted.push((stopAt - started[lasted.length]) / 1000);
  }
  return lasted;
}

let m = null;
let dir = null;
let fileCount = 0;
const nextFile = () => `take-${++fileCount}.mp4`;

async function build(sessions) {
  for (const x of sessions) x.file = (await x.s.call('buildRecord', x.file || nextFile())).path;
}

// Each row: what it does, and its files checked as recordings of the seconds they lasted.
const rows = [
  { what: 'two sessions on one screen started together', run: () => together(2) },
  { what: 'four sessions on one screen started together', run: () => together(4) },
  { what: 'two sessions on one screen started one after another', run: () => together(2, 700) },
  { what: 'four sessions on one screen started one after another', run: () => together(4, 500) },
  {
    what: 'a screen session beside a microphone-only one',
    run: async () => {
      const screen = { s: await newSession(devices.screen) };
      const micOnly = { s: await newSession(null, { audioOnly: true }) };
      await build([screen, micOnly]);
      const [lasted] = await record([screen, micOnly], 2.5);
      expectFullVideo(screen.file, lasted, 'screen session');
      assert.ok(!probe(micOnly.file).video, 'the microphone-only file has no video');
    },
  },
  {
    what: 'regions inside and partly off the screen',
    run: async () => {
      const inside = { s: await newSession(devices.screen) };
      const partly = { s: await newSession(devices.screen) };
      await inside.s.call('setVideoCaptureRegion', { x: 100, y: 100, width: 800, height: 600 });
      await partly.s.call('setVideoCaptureRegion', { x: 1600, y: 900, width: 640, height: 360 });
      await build([inside, partly]);
      const lasted = await record([inside, partly], 2.5);
      expectFullVideo(inside.file, lasted[0], 'inside');
      expectFullVideo(partly.file, lasted[1], 'partly off');
    },
  },
  {
    what: 'a region wholly off the screen is refused, then the whole screen records',
    run: async () => {
      const x = { s: await newSession(devices.screen) };
      const error = await failureOf(x.s.call('setVideoCaptureRegion', { x: 1920, y: 0, width: 200, height: 200 }));
      assert.ok(error, 'the region is refused');
      assert.match(error.description, /capture region \(1920, 0, 200, 200\) lies outside the display/);
      await x.s.call('setVideoCaptureRegion', {});
      await recordsWhole(x, 'after the reset');
    },
  },
  {
    what: 'a failed preview, then a recording',
    run: async () => {
      const x = { s: await newSession(devices.screen) };
      const error = await failureOf(x.s.call('startPreview', handle4(0x7ffffff0)));
      assert.ok(error, 'a preview in no window fails');
      assert.strictEqual(error.description, 'Invalid NSView - no window available');
      await x.s.call('stopPreview');
      await recordsWhole(x, 'after the failed preview');
    },
  },
  {
    what: 'a pause and a resume',
    run: async () => {
      const x = { s: await newSession(devices.screen) };
      await build([x]);
      const [first] = await recordSegment(x, 1.5);
      await sleep(500);
      const [second] = await recordSegment(x, 1.5, true);
      expectFullVideo(x.file, first + second, 'two segments');
    },
  },
  {
    what: 'two sessions with one file name: the second build is refused',
    run: async () => {
      const a = { s: await newSession(devices.screen), file: 'same.mp4' };
      const b = { s: await newSession(devices.screen), file: 'same.mp4' };
      await build([a]);
      const error = await failureOf(b.s.call('buildRecord', 'same.mp4'));
      assert.ok(error, 'the second build of a live file fails');
      assert.strictEqual(typeof error.description, 'string');
      assert.ok(error.description.length > 0);
      const [lasted] = await record([a], 2.5);
      expectFullVideo(a.file, lasted, 'the first session');
    },
  },
  {
    what: 'two sessions on two monitors',
    run: async () => {
      execFileSync('xrandr', ['--setmonitor', 'left', '960/254x1080/286+0+0', 'screen'], { env: toolEnv() });
      execFileSync('xrandr', ['--setmonitor', 'right', '960/254x1080/286+960+0', 'none'], { env: toolEnv() });
      let screens = [];
      for (let i = 0; i < 100 && screens.length < 2; ++i) {
        screens = (await manager.call('getVideoDeviceList')).filter((d) => d.capture_type === 'screen');
        if (screens.length < 2) await sleep(100);
      }
      assert.strictEqual(screens.length, 2, 'two monitors listed');
      const left = { s: await newSession(screens[0]) };
      const right = { s: await newSession(screens[1]) };
      await build([left, right]);
      const lasted = await record([left, right], 2.5);
      expectFullVideo(left.file, lasted[0], 'first monitor');
      expectFullVideo(right.file, lasted[1], 'second monitor');
    },
  },
];

// The error an operation reports, or null when it succeeds.
const failureOf = (call) => call.then(() => null, (e) => e);

// One session built and recorded alone: its file has the whole picture.
async function recordsWhole(x, what) {
  await build([x]);
  const [lasted] = await record([x], 2.5);
  expectFullVideo(x.file, lasted, what);
}

async function together(n, stagger = 0) {
  const sessions = [];
  for (let i = 0; i < n; ++i) sessions.push({ s: await newSession(devices.screen) });
  await build(sessions);
  const lasted = await record(sessions, 2.5, stagger);
  sessions.forEach((x, i) => expectFullVideo(x.file, lasted[i], `session ${i + 1} of ${n}`));
}

// One segment of `x`: start, `seconds`, then pause, or stop when `last`. Returns the seconds it lasted.
async function recordSegment(x, seconds, last = false) {
  await x.s.call('startRecord');
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const t1 = Date.now();
  await (last ? x.s.call('stopRecord', {}) : x.s.call('pauseRecord'));
  return [(t1 - t0) / 1000];
}

test('sessions on the screen keep their picture', { skip: !haveDesktop && 'needs the test desktop (tests/env/with-desktop)', timeout: 600000 }, async (t) => {
  await startXvfb();
  t.after(stopXvfb);
  m = load();
  dir = tempDir('brevant-sessions-');
  m.setConfiguration({ logsDir, logLevel: 'info', recordingsDir: dir });
  manager = awaitable(m.CaptureManager);
  const video = await manager.call('getVideoDeviceList');
  const audio = await manager.call('getAudioDeviceList');
  devices = { screen: video.find((d) => d.capture_type === 'screen'), mic: audio.find((d) => d.device_id === 'brevant_mic') };
  assert.ok(devices.screen && devices.mic, 'a screen and the test microphone');
  for (const row of rows) {
    await t.test(row.what, async () => {
      try {
        await row.run();
      } finally {
        for (const s of live) await s.call('shutDown').catch(() => {});
        live = [];
      }
    });
  }
  await manager.call('shutDown');
});
