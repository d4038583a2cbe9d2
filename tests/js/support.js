'use strict';
// Shared helpers of the JavaScript tests: the addon under test, its test-hook build beside it, a
// private logs folder, and waiting on conditions.
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const addonPath = path.resolve(process.env.BREVANT_ADDON || path.join(__dirname, '..', '..', 'build', 'brevant_engine.node'));
const buildDir = path.dirname(addonPath);
const hooksPath = path.join(buildDir, 'brevant_engine_testhooks.node');

// Each test process logs into a folder of its own (the engine's log opens on first use).
const logsDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-js-'));
// Folders a test asks for are removed when the process ends, whether or not the test passed.
const scratch = [logsDir];
process.on('exit', () => { for (const d of scratch) fs.rmSync(d, { recursive: true, force: true }); });

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  scratch.push(dir);
  return dir;
}

function load(file = addonPath) {
  const m = require(file);
  m.setConfiguration({ logsDir, logLevel: 'debug' });
  return m;
}

async function eventually(cond, what = 'condition', timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Awaitable operations over an object made with the three callbacks: each call settles with the next
// success or failure the object reports; events are kept in order.
// `reports` counts every success and failure, also those no call waited for.
function awaitable(Cls) {
  const waiting = [];
  const events = [];
  const counter = { reports: 0 };
  const settle = (how) => (v) => { ++counter.reports; const w = waiting.shift(); if (w) w[how](v); };
  const obj = new Cls(settle('resolve'), settle('reject'), (e) => events.push(e));
  const call = (method, ...args) => new Promise((resolve, reject) => { waiting.push({ resolve, reject }); obj[method](...args); });
  return { obj, call, events, get reports() { return counter.reports; } };
}

// Callbacks that record what they receive: calls[i] = {kind, args}.
function recorder() {
  const calls = [];
  const make = (kind) =>
    function (...args) {
      calls.push({ kind, args, argc: arguments.length });
    };
  return { calls, success: make('success'), error: make('error'), event: make('event') };
}

function logText() {
  let text = '';
  for (const f of fs.readdirSync(logsDir)) if (f.endsWith('.log')) text += fs.readFileSync(path.join(logsDir, f), 'utf8');
  return text;
}

// A 4-byte handle buffer (what the host hands out for an X11 window) and the 8-byte form.
function handle4(id) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(id);
  return b;
}
function handle8(id) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(id));
  return b;
}

// The collector, also when node runs without --expose-gc.
function gc() {
  if (!global.gc) {
    require('node:v8').setFlagsFromString('--expose-gc');
    global.gc = require('node:vm').runInNewContext('gc');
  }
  global.gc();
}

// The environment for the desktop's tools (pactl, pacat, ffprobe...): without the sanitizer runtime that
// an instrumented addon preloads into node, under which PulseAudio's clients hang.
function toolEnv() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

// ffmpeg decodes every stream without a message. The frames keep the file's own time base: a screen
// recording is of variable rate (the screen input re-sends the last frame between grabs), which ffmpeg's
// re-timing to the nominal rate would report as colliding time stamps.
function decodesCleanly(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-enc_time_base', '-1', '-f', 'null', '-'], { encoding: 'utf8', env: toolEnv() });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stderr.trim(), '', r.stderr);
}

// The test desktop's screen and its microphone "brevant_mic", from a CaptureManager made with awaitable().
async function devices(manager) {
  const video = await manager.call('getVideoDeviceList');
  const audio = await manager.call('getAudioDeviceList');
  return { screen: video.find((d) => d.capture_type === 'screen'), mic: audio.find((d) => d.device_id === 'brevant_mic') || audio[0] };
}

// A screen and a microphone chosen, with an input type of each from the session's lists: 720p at
// 30 frames a second when offered, else the first of the list.
async function chooseDevices(session, screen, mic) {
  await session.call('setVideoDevice', screen.device_id);
  const videoTypes = await session.call('getVideoInputTypeList');
  const video = videoTypes.find((t) => t.height === 720 && t.fps === 30) || videoTypes[0];
  await session.call('setVideoInputType', video.description);
  await session.call('setAudioDevice', mic.device_id);
  const audioTypes = await session.call('getAudioInputTypeList');
  await session.call('setAudioInputType', audioTypes[0].description);
}

// A CaptureManager and an AggregateSession over the test desktop's screen and microphone, with the
// recording `name` built.
async function screenRecording(m, name) {
  const manager = awaitable(m.CaptureManager);
  const session = awaitable(m.AggregateSession);
  const { screen, mic } = await devices(manager);
  assert.ok(screen && mic, 'a screen and a microphone in the test desktop');
  await chooseDevices(session, screen, mic);
  const built = await session.call('buildRecord', name);
  return { manager, session, built };
}

module.exports = { decodesCleanly, screenRecording, tempDir, awaitable, toolEnv, gc, addonPath, buildDir, hooksPath, logsDir, load, eventually, recorder, logText, handle4, handle8 };
