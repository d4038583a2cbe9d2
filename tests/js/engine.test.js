'use strict';
// Bad input through the JavaScript API into the real engine: every case comes back as the engine's error
// object on the error callback, and the object and the process go on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { awaitable, load, tempDir } = require('./support');

const m = load();
const has = (Cls, ...names) => names.every((n) => typeof Cls.prototype[n] === 'function');
const skip = !(has(m.CaptureManager, 'recoverMP4File', 'getMediaFileDuration') &&
  has(m.AggregateSession, 'setVideoDevice', 'setVideoInputType', 'buildRecord', 'startRecord')) &&
  'the engine is not in this build';

// Resolves to ['ok', value] or ['error', errorObject].
const outcome = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);

function assertErrorObject(e, what) {
  assert.ok(e && typeof e === 'object', `${what}: an error object`);
  assert.deepStrictEqual(Object.keys(e), ['code', 'description', 'domain', 'userInfo'], what);
  assert.strictEqual(typeof e.description, 'string', what);
  assert.ok(e.description.length > 0, what);
}

test('files that are no recording: recoverMP4File and getMediaFileDuration report error objects', { skip }, async () => {
  const dir = tempDir('brevant-bad-');
  fs.writeFileSync(path.join(dir, 'text.mp4'), 'not an mp4 at all');
  // Side files of garbage beside an empty file.
  fs.writeFileSync(path.join(dir, 'side.mp4'), '');
  fs.writeFileSync(path.join(dir, 'side.mp4.metadata'), 'garbage'.repeat(50));
  fs.writeFileSync(path.join(dir, 'side.mp4.mediatypes'), 'xx');
  const { call } = awaitable(m.CaptureManager);
  const cases = [
    ['recoverMP4File', path.join(dir, 'text.mp4')],
    ['recoverMP4File', path.join(dir, 'side.mp4')],
    ['recoverMP4File', dir],
    ['recoverMP4File', ''],
    ['getMediaFileDuration', path.join(dir, 'text.mp4')],
    ['getMediaFileDuration', path.join(dir, 'none.mp4')],
    ['getMediaFileDuration', dir],
  ];
  for (const [method, file] of cases) {
    const [kind, e] = await outcome(call(method, file));
    assert.strictEqual(kind, 'error', `${method}(${file})`);
    assertErrorObject(e, `${method}(${file})`);
    if (method === 'getMediaFileDuration')
      assert.ok(e.description.startsWith(`getMediaFileDuration(${file}) Failed to load key: duration`), e.description);
  }
  // What was there is left as it was.
  assert.strictEqual(fs.readFileSync(path.join(dir, 'text.mp4'), 'utf8'), 'not an mp4 at all');
});

test('a session given bad devices, types and orders reports the engine\'s errors', { skip }, async () => {
  const cases = [
    ['setVideoDevice', ['nothing'], 'Failed to initialize video device ["nothing"]'],
    ['setVideoDevice', [''], 'Failed to initialize video device [""]'],
    ['setAudioDevice', ['no-such-mic'], "Invalid audio device 'no-such-mic"],
    ['setVideoInputType', ['garbage'], 'Invalid video format: garbage'],
    ['setVideoInputType', ['1920 1080 p 0 1111970369'], 'Invalid video format: 1920 1080 p 0 1111970369'],
    ['setAudioInputType', ['x'], 'Invalid format x'],
    ['setVideoCaptureRegion', [{ x: 'a' }], 'Failed to retreive display resolution'],
    ['getVideoInputTypeList', [], 'Screen Video input is disabled for session'],
    ['getAudioInputTypeList', [], 'No audio device'],
    ['startRecord', [], 'Capture session is not running'],
    ['stopRecord', [{ title: 'x' }], 'mp4AssetWriter not initialized'],
    ['buildRecord', ['x.mp4'], 'either video or audio settings should be present'],
  ];
  for (const [method, args, description] of cases) {
    const [kind, e] = await outcome(awaitable(m.AggregateSession).call(method, ...args));
    assert.strictEqual(kind, 'error', `${method}(${JSON.stringify(args)})`);
    assertErrorObject(e, method);
    assert.strictEqual(e.description, description);
    assert.strictEqual(e.domain, 'com.tesmora.brevant.EngineError');
  }
  // The same object goes on answering after its errors.
  const { call } = awaitable(m.AggregateSession);
  assert.strictEqual((await outcome(call('setVideoInputType', 'garbage')))[0], 'error');
  assert.deepStrictEqual(await call('getVideoEncoderList'), [{ encoder_id: 'avc1', friendly_name: 'H264 Encoder' }]);
  assert.strictEqual(await call('shutDown'), undefined);
});
