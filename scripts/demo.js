'use strict';
// The demo's recording, through the JavaScript API alone: the device lists from a CaptureManager, an
// AggregateSession with a screen and a microphone, about 5 s of recording, then ffprobe on the file.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const engine = require('../lib');

const outDir = process.env.BREVANT_DEMO_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'brevant-demo-'));
engine.setConfiguration({ recordingsDir: outDir, logsDir: outDir, logLevel: 'info' });

const events = [];

// An engine object whose operations are awaited in turn: each call resolves with its success value or
// rejects with the engine's error object.
function wrap(Cls, label) {
  const waiting = [];
  const settle = (how) => (...args) => {
    const w = waiting.shift();
    if (w) w[how](args[0]);
    else if (how === 'reject') console.error(`${label}: error with no call waiting:`, JSON.stringify(args[0], null, 2));
  };
  const obj = new Cls(settle('resolve'), settle('reject'), (e) => {
    if (!(e && e.event === 'audio-level')) events.push({ from: label, ...e });
    else events.audioLevels = (events.audioLevels || 0) + 1;
  });
  return {
    obj,
    call(method, ...args) {
      if (typeof obj[method] !== 'function')
        return Promise.reject({ code: 'NotBuilt', description: `${label}.${method} is not available in this build of the engine` });
      return new Promise((resolve, reject) => { waiting.push({ resolve, reject }); obj[method](...args); });
    },
  };
}

async function step(name, promise) {
  process.stdout.write(`${name} ... `);
  try {
    const v = await promise;
    console.log('ok');
    return v;
  } catch (e) {
    console.log('FAILED');
    console.error(`${name} failed; the engine's error:\n${JSON.stringify(e, null, 2)}`);
    process.exit(1);
  }
}

// 720p at up to 30 frames a second when the list has it, else the fastest of the list's first size.
function pickVideoType(types) {
  const fps = (t) => Number(t && t.fps) || 0;
  const best = (list) => list.filter((t) => fps(t) <= 30).sort((a, b) => fps(b) - fps(a))[0];
  return best(types.filter((t) => t && t.height === 720)) ||
    best(types.filter((t) => t && t.height === types[0].height)) || types[0];
}

const typeText = (t) => (typeof t === 'string' ? t : t && (t.description || t.name || JSON.stringify(t)));

(async () => {
  const manager = wrap(engine.CaptureManager, 'CaptureManager');
  const session = wrap(engine.AggregateSession, 'AggregateSession');

  const video = await step('video device list', manager.call('getVideoDeviceList'));
  const audio = await step('audio device list', manager.call('getAudioDeviceList'));
  const screen = video.find((d) => d.capture_type === 'screen');
  if (!screen) await step('find a screen', Promise.reject({ code: 'NoScreen', description: 'no screen in the video list' }));
  const mic = audio.find((d) => d.device_id === process.env.BREVANT_DEMO_MIC) || audio[0];
  if (!mic) await step('find a microphone', Promise.reject({ code: 'NoMicrophone', description: 'no microphone in the audio list' }));
  console.log(`screen: ${screen.friendly_name} (${screen.device_id}); microphone: ${mic.friendly_name} (${mic.device_id})`);

  await step('setVideoDevice', session.call('setVideoDevice', screen.device_id));
  const videoTypes = await step('getVideoInputTypeList', session.call('getVideoInputTypeList'));
  if (Array.isArray(videoTypes) && videoTypes.length) {
    const type = pickVideoType(videoTypes);
    await step(`setVideoInputType ${typeText(type)}`, session.call('setVideoInputType', typeText(type)));
  }
  await step('setAudioDevice', session.call('setAudioDevice', mic.device_id));
  const audioTypes = await step('getAudioInputTypeList', session.call('getAudioInputTypeList'));
  if (Array.isArray(audioTypes) && audioTypes.length)
    await step(`setAudioInputType ${typeText(audioTypes[0])}`, session.call('setAudioInputType', typeText(audioTypes[0])));

  const built = await step('buildRecord', session.call('buildRecord', `demo-${Date.now()}.mp4`));
  await step('startRecord', session.call('startRecord'));
  await new Promise((r) => setTimeout(r, 5000));
  const info = { title: 'demo recording', recordedBy: 'npm run demo' };
  const stopped = await step('stopRecord', session.call('stopRecord', info));
  await step('shutDown (session)', session.call('shutDown'));
  await step('shutDown (manager)', manager.call('shutDown'));

  const file = (stopped && stopped.path) || (built && built.path);
  const probe = await step('ffprobe', new Promise((resolve, reject) => {
    try {
      const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_format', '-show_streams', '-of', 'json', file],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }));
      const kinds = out.streams.map((s) => s.codec_type).sort().join(',');
      if (kinds !== 'audio,video') reject({ code: 'BadFile', description: `streams of ${file}: ${kinds || 'none'}` });
      resolve(out);
    } catch (e) {
      reject({ code: 'BadFile', description: `ffprobe failed on ${file}: ${(e.stderr || e.message || '').trim()}` });
    }
  }));
  console.log(`\nfile:     ${file}`);
  console.log(`duration: ${Number(probe.format.duration).toFixed(2)} s`);
  for (const s of probe.streams)
    console.log(`stream ${s.index}: ${s.codec_type} ${s.codec_name}` +
      (s.codec_type === 'video' ? ` ${s.width}x${s.height}` : ` ${s.sample_rate} Hz, ${s.channels} channels`));
  console.log(`events:   ${events.length || events.audioLevels ? '' : 'none'}`);
  for (const e of events) console.log(`  ${e.from}: ${e.event} ${JSON.stringify(e.data)}`);
  if (events.audioLevels) console.log(`  AggregateSession: audio-level x ${events.audioLevels}`);
})();
