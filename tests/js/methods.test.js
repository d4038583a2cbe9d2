'use strict';
// Every method of both classes over the addon's test build, whose stand-in engine answers each
// operation with {op, args, onMain, seq}: what the binding passed, that it ran on the engine's main
// queue, and in which order.
const test = require('node:test');
const assert = require('node:assert');
const { hooksPath, load, logsDir, recorder, eventually } = require('./support');

const m = load(hooksPath);

// Calls `method` with `args` on a new object; resolves to {thrown, calls} once `reports` reports came.
async function run(Cls, method, args, reports = 1) {
  const r = recorder();
  const o = new Cls(r.success, r.error, r.event);
  let thrown = null;
  try {
    assert.strictEqual(o[method](...args), undefined);
  } catch (e) {
    thrown = e;
  }
  if (reports) await eventually(() => r.calls.length >= reports, `${method} report`);
  else await new Promise((res) => setTimeout(res, 50));
  return { thrown, calls: r.calls, object: o };
}

const cyclic = {}; cyclic.self = cyclic;
const getter = { get x() { throw new SyntaxError('getter threw'); } };
const objectExpected = /^ src\/Node\/\w+\.cpp \(\d+\) : v8::Object expected$/;

test('CaptureManager methods pass their arguments on', async () => {
  const cases = [
    ['getVideoDeviceList', [], 'getVideoDeviceList', []],
    ['getAudioDeviceList', [], 'getAudioDeviceList', []],
    ['recoverMP4File', ['/tmp/a.mp4'], 'recoverMP4File', ['/tmp/a.mp4', null]],
    ['recoverMP4File', ['/tmp/a.mp4', {}], 'recoverMP4File', ['/tmp/a.mp4', {}]],
    ['recoverMP4File', ['/tmp/a.mp4', { fast: true, n: 2 }], 'recoverMP4File', ['/tmp/a.mp4', { fast: true, n: 2 }]],
    ['recoverMP4File', [], 'recoverMP4File', ['undefined', null]],
    ['recoverMP4File', [12], 'recoverMP4File', ['12', null]],
    ['getMediaFileDuration', [], 'getMediaFileDuration', ['undefined']],
    ['getMediaFileDuration', ['/x y/ü.mp4'], 'getMediaFileDuration', ['/x y/ü.mp4']],
    ['shutDown', [], 'shutDown', []],
  ];
  for (const [method, args, op, want] of cases) {
    const { thrown, calls } = await run(m.CaptureManager, method, args);
    assert.strictEqual(thrown, null, method);
    assert.strictEqual(calls.length, 1);
    assert.strictEqual(calls[0].kind, 'success');
    assert.deepStrictEqual([calls[0].args[0].op, calls[0].args[0].args], [op, want], `${method}(${args})`);
    assert.strictEqual(calls[0].args[0].onMain, true);
  }
});

test('AggregateSession methods pass their arguments on', async () => {
  const cases = [
    ['setVideoDevice', ['screen-ABC'], 'setVideoDevice', ['screen-ABC']],
    ['setVideoDevice', [], 'setVideoDevice', ['undefined']],
    ['unsetVideoDevice', ['ignored'], 'setVideoDevice', [null]],
    ['setAudioDevice', ['mic'], 'setAudioDevice', ['mic']],
    ['unsetAudioDevice', [], 'setAudioDevice', [null]],
    ['startPreview', [Buffer.from([0x78, 0x56, 0x34, 0x12])], 'startPreview', [0x12345678]],
    ['startPreview', [Buffer.from([1, 0, 0, 0, 0, 0, 0, 0])], 'startPreview', [1]],
    ['startPreview', [Buffer.from([1, 0, 0, 0, 0, 0, 0, 1])], 'startPreview', [0]],  // no window id
    ['stopPreview', [], 'stopPreview', []],
    ['setVideoPosition', [10, 20, 640, 360], 'updatePreviewPosition', [20, 10, 640, 360]],
    ['setVideoPosition', [1.9, 'abc', '640', -5.7, 99], 'updatePreviewPosition', [0, 1, 640, -5]],
    ['setVideoPosition', [2 ** 32 + 3, null, true, undefined], 'updatePreviewPosition', [0, 3, 1, 0]],
    ['getPreviewImage', [], 'getPreviewStillImage', []],
    ['buildRecord', [], 'buildRecord', ['']],
    ['buildRecord', ['take 1.mp4'], 'buildRecord', ['take 1.mp4']],
    ['buildRecord', [undefined], 'buildRecord', ['undefined']],
    ['startRecord', [], 'startRecord', []],
    ['pauseRecord', [], 'pauseRecord', []],
    ['stopRecord', [], 'stopRecord', [null]],
    ['stopRecord', [{ title: 't' }], 'stopRecord', [{ title: 't' }]],
    ['stopRecord', [[1, 2]], 'stopRecord', [[1, 2]]],
    ['cancelRecord', [], 'cancelRecord', []],
    ['setVideoInputType', ['1920x1080 30fps'], 'setVideoType', ['1920x1080 30fps']],
    ['getVideoInputTypeList', [], 'getVideoInputTypeList', []],
    ['setVideoCaptureRegion', [{ x: 0, y: 0, width: 10, height: 10 }], 'setVideoCaptureRegion', [{ x: 0, y: 0, width: 10, height: 10 }]],
    ['setAudioInputType', ['48000 Hz'], 'setAudioType', ['48000 Hz']],
    ['getAudioInputTypeList', [], 'getAudioInputTypeList', []],
    ['getVideoEncoderList', [], 'getVideoEncoderList', []],
    ['setVideoEncoder', ['h264'], 'setVideoEncoder', ['h264']],
    ['setVideoEncoderConfig', [{ bitrate: 4e6 }], 'setVideoEncoderConfig', [{ bitrate: 4e6 }]],
    ['getAudioEncoderList', [], 'getAudioEncoderList', []],
    ['shutDown', [], 'shutDown', []],
  ];
  for (const [method, args, op, want] of cases) {
    const { thrown, calls } = await run(m.AggregateSession, method, args);
    assert.strictEqual(thrown, null, method);
    assert.strictEqual(calls[0].kind, 'success', `${method}: ${JSON.stringify(calls[0].args)}`);
    assert.deepStrictEqual([calls[0].args[0].op, calls[0].args[0].args], [op, want], `${method}(${args})`);
  }
});

test('object arguments that are no objects throw and the operation runs without them', async () => {
  const cases = [
    [m.CaptureManager, 'recoverMP4File', ['/p', 5], ['/p', null]],
    [m.CaptureManager, 'recoverMP4File', ['/p', 'text'], ['/p', null]],
    [m.AggregateSession, 'stopRecord', [5], [null]],
    [m.AggregateSession, 'stopRecord', [undefined], [null]],
    [m.AggregateSession, 'setVideoCaptureRegion', [], [null]],
    [m.AggregateSession, 'setVideoEncoderConfig', [null], [null]],
  ];
  for (const [Cls, method, args, want] of cases) {
    const { thrown, calls } = await run(Cls, method, args);
    assert.ok(thrown instanceof TypeError && objectExpected.test(thrown.message), `${method}: ${thrown}`);
    assert.deepStrictEqual(calls[0].args[0].args, want, method);
  }
  // What JSON cannot read: a function gives undefined, which the reader refuses.
  const fn = await run(m.AggregateSession, 'setVideoEncoderConfig', [() => 1]);
  assert.ok(fn.thrown instanceof TypeError && /^ src\/Node\/\w+\.cpp \(\d+\) : .*parse error/.test(fn.thrown.message), String(fn.thrown));
  assert.deepStrictEqual(fn.calls[0].args[0].args, [null]);
});

test('conversions that throw reach the caller; the engine never gets half a value', async () => {
  const sym = Symbol('s');
  const cases = [
    // Optional objects: the exception stands, the operation runs without the object.
    [m.AggregateSession, 'stopRecord', [cyclic], TypeError, [null]],
    [m.AggregateSession, 'stopRecord', [{ big: 1n }], TypeError, [null]],
    [m.AggregateSession, 'setVideoCaptureRegion', [getter], SyntaxError, [null]],
    [m.CaptureManager, 'recoverMP4File', ['/p', cyclic], TypeError, ['/p', null]],
    // Texts and numbers: nothing is called.
    [m.AggregateSession, 'setVideoDevice', [sym], TypeError, null],
    [m.AggregateSession, 'buildRecord', [sym], TypeError, null],
    [m.AggregateSession, 'setVideoPosition', [1, 2n, 3, 4], TypeError, null],
    [m.AggregateSession, 'setVideoPosition', [1, 2, sym, 4], TypeError, null],
    [m.AggregateSession, 'setVideoPosition', [{ valueOf() { throw new RangeError('no'); } }, 2, 3, 4], RangeError, null],
    [m.CaptureManager, 'recoverMP4File', [sym], TypeError, null],
    [m.CaptureManager, 'getMediaFileDuration', [{ toString() { throw new URIError('bad'); } }], URIError, null],
  ];
  for (const [Cls, method, args, type, want] of cases) {
    const { thrown, calls } = await run(Cls, method, args, want ? 1 : 0);
    assert.ok(thrown instanceof type, `${method}: ${thrown}`);
    if (want) assert.deepStrictEqual(calls[0].args[0].args, want, method);
    else assert.strictEqual(calls.length, 0, method);
  }
});

test('startPreview and setVideoPosition report argument errors through the error callback', async () => {
  const cases = [
    ['startPreview', []],
    ['startPreview', [{}]],
    ['startPreview', ['0x1234']],
    ['startPreview', [Buffer.alloc(3)]],
    ['setVideoPosition', []],
    ['setVideoPosition', [10, 20, 640]],
  ];
  const lines = {};
  for (const [method, args] of cases) {
    const { thrown, calls } = await run(m.AggregateSession, method, args);
    assert.strictEqual(thrown, null);
    assert.strictEqual(calls.length, 1);
    assert.strictEqual(calls[0].kind, 'error', method);
    const e = calls[0].args[0];
    assert.match(e.description, /^ src\/Node\/AggregateSessionNodeProxy\.cpp \(\d+\) : -$/);
    assert.deepStrictEqual(e, { code: '1', description: e.description, domain: 'RecordingError_Unknown',
      userInfo: { NSLocalizedDescription: e.description } });
    (lines[method] = lines[method] || new Set()).add(e.description);
  }
  // A missing argument and a wrong one are told apart by their source line.
  assert.strictEqual(lines.startPreview.size, 2);
});

test('engine calls run on the main queue in call order, and their reports come back in that order', async () => {
  const r = recorder();
  const s = new m.AggregateSession(r.success, r.error, r.event);
  const c = new m.CaptureManager(r.success, r.error, r.event);
  s.setVideoDevice('a');
  c.getVideoDeviceList();
  s.buildRecord('b');
  s.startRecord();
  c.getMediaFileDuration('d');
  s.stopRecord({});
  await eventually(() => r.calls.length === 6, 'six reports');
  const ops = r.calls.map((x) => x.args[0]);
  // The engine ran them in call order...
  assert.deepStrictEqual([...ops].sort((a, b) => a.seq - b.seq).map((o) => o.op), ['setVideoDevice',
    'getVideoDeviceList', 'buildRecord', 'startRecord', 'getMediaFileDuration', 'stopRecord']);
  assert.ok(ops.every((o) => o.onMain));
  // ...and each object's reports arrive in that order (two objects' reports are independent).
  const session = ops.filter((o) => !['getVideoDeviceList', 'getMediaFileDuration'].includes(o.op));
  const manager = ops.filter((o) => ['getVideoDeviceList', 'getMediaFileDuration'].includes(o.op));
  for (const list of [session, manager])
    for (let i = 1; i < list.length; i++) assert.ok(list[i].seq > list[i - 1].seq);
});

test('failures and successes come back in call order, so that each report answers its call', async () => {
  const r = recorder();
  const s = new m.AggregateSession(r.success, r.error, r.event);
  const names = ['fail', 'a', 'fail', 'fail', 'b', 'c', 'fail'];
  for (const n of names) s.setVideoDevice(n);
  await eventually(() => r.calls.length === names.length, 'every report');
  assert.deepStrictEqual(r.calls.map((x) => (x.kind === 'error' ? 'fail' : x.args[0].args[0])), names);
});

test('an engine failure reaches the error callback as the engine error', async () => {
  const { calls } = await run(m.AggregateSession, 'setVideoEncoder', ['fail']);
  assert.strictEqual(calls[0].kind, 'error');
  const e = calls[0].args[0];
  assert.strictEqual(e.code, 'EngineError_UnspecifiedError');
  assert.strictEqual(e.description, 'stand-in failure');
  assert.strictEqual(e.domain, 'com.tesmora.brevant.EngineError');
  assert.strictEqual(e.userInfo.NSLocalizedFailureReason, 'EngineError_UnspecifiedError');
});

test('a script that started operations exits by itself once their reports came', () => {
  const { spawnSync } = require('node:child_process');
  const r = spawnSync(process.execPath, ['-e', `
    const m = require(${JSON.stringify(hooksPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning' });
    const s = new m.AggregateSession((v) => console.log(v.op), (e) => console.log('error'), () => {});
    const c = new m.CaptureManager((v) => console.log(v.op), () => {}, () => {});
    s.buildRecord('x'); c.getAudioDeviceList(); s.setVideoPosition(1); s.shutDown(); c.shutDown();`],
  { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.signal, null, 'did not exit by itself');
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n').sort(), ['buildRecord', 'error', 'getAudioDeviceList', 'shutDown', 'shutDown']);
});
