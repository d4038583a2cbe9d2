'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { load, recorder, eventually } = require('./support');

const m = load();

test('constructors check the three functions first, then the construct call', () => {
  const f = () => {};
  for (const Cls of [m.CaptureManager, m.AggregateSession]) {
    const cases = [
      [() => new Cls(f, f), 'Expected 3 function objects'],
      [() => new Cls(), 'Expected 3 function objects'],
      [() => new Cls(f, f, {}), 'Expected 3 function objects'],
      [() => new Cls(f, 'x', f), 'Expected 3 function objects'],
      [() => Cls(f, f), 'Expected 3 function objects'],
      [() => Cls(f, f, f), 'Invalid implicit constructor call'],
      [() => Cls.call({}, f, f, f), 'Invalid implicit constructor call'],
    ];
    for (const [make, text] of cases) assert.throws(make, { name: 'TypeError', message: text });
  }
});

test('m_sessionId: one UUID text per object, read-only and not enumerable', () => {
  const f = () => {};
  const a = new m.CaptureManager(f, f, f);
  const b = new m.AggregateSession(f, f, f);
  for (const o of [a, b]) {
    const id = o.m_sessionId;
    assert.match(id, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
    assert.strictEqual(o.m_sessionId, id);
    assert.ok(!Object.keys(o).includes('m_sessionId'));
    assert.throws(() => { o.m_sessionId = 'x'; }, TypeError);  // strict mode: a getter only
    new Function('o', "o.m_sessionId = 'changed'")(o);  // sloppy mode: ignored
    assert.strictEqual(o.m_sessionId, id);
    assert.strictEqual(Object.getOwnPropertyDescriptor(o, 'm_sessionId').enumerable, false);
  }
  assert.notStrictEqual(a.m_sessionId, b.m_sessionId);
});

test('prototype methods are plain properties; a method called on another object throws', () => {
  const f = () => {};
  for (const Cls of [m.CaptureManager, m.AggregateSession]) {
    for (const name of Object.getOwnPropertyNames(Cls.prototype)) {
      if (name === 'constructor') continue;
      const d = Object.getOwnPropertyDescriptor(Cls.prototype, name);
      assert.ok(d.writable && d.enumerable && d.configurable, name);
      for (const self of [{}, null, 5, new (Cls === m.CaptureManager ? m.AggregateSession : m.CaptureManager)(f, f, f)])
        assert.throws(() => Cls.prototype[name].call(self), TypeError, `${Cls.name}.${name}`);
    }
  }
});

test('ping answers with no argument on a later turn, once per call and in order', async () => {
  const r = recorder();
  const c = new m.CaptureManager(r.success, r.error, r.event);
  c.ping();
  c.ping();
  assert.strictEqual(r.calls.length, 0, 'delivered on the calling turn');
  await eventually(() => r.calls.length === 2, 'two pings');
  assert.deepStrictEqual(r.calls.map((x) => [x.kind, x.argc]), [['success', 0], ['success', 0]]);
});

test('a success callback that pings gets that answer on a later delivery, never re-entered', async () => {
  let depth = 0, maxDepth = 0, count = 0;
  const c = new m.CaptureManager(() => {
    depth++; maxDepth = Math.max(maxDepth, depth);
    if (++count < 5) c.ping();
    depth--;
  }, () => {}, () => {});
  c.ping();
  await eventually(() => count === 5, 'five chained pings');
  assert.strictEqual(maxDepth, 1);
});

test('setAudioEncoder and setAudioEncoderConfig report a failure without an error value', async () => {
  const r = recorder();
  const s = new m.AggregateSession(r.success, r.error, r.event);
  const cyclic = {}; cyclic.self = cyclic;
  for (const fn of ['setAudioEncoder', 'setAudioEncoderConfig']) {
    s[fn]({});
    s[fn]({ codec: 'aac' });
    s[fn](5);  // converted to an object, as the conversion does
    // Conversions that throw: the exception stands, no report.
    assert.throws(() => s[fn](), TypeError);
    assert.throws(() => s[fn](null), TypeError);
    assert.throws(() => s[fn](cyclic), TypeError);
    assert.throws(() => s[fn]({ n: 1n }), TypeError);
    assert.throws(() => s[fn]({ get x() { throw new EvalError('getter'); } }), EvalError);
  }
  await eventually(() => r.calls.length === 6, 'six failures');
  await new Promise((res) => setTimeout(res, 50));
  assert.strictEqual(r.calls.length, 6);
  for (const c of r.calls) assert.deepStrictEqual([c.kind, c.argc], ['error', 0]);
});

test('methods whose engine operation is not there yet are left out of the classes', () => {
  const manager = ['getVideoDeviceList', 'getAudioDeviceList', 'recoverMP4File', 'shutDown', 'ping', 'getMediaFileDuration'];
  const session = ['setVideoDevice', 'unsetVideoDevice', 'setAudioDevice', 'unsetAudioDevice', 'setVideoInputType',
    'getVideoInputTypeList', 'setAudioInputType', 'getAudioInputTypeList', 'setVideoCaptureRegion', 'getVideoEncoderList',
    'setVideoEncoder', 'setVideoEncoderConfig', 'getAudioEncoderList', 'setAudioEncoder', 'setAudioEncoderConfig',
    'startPreview', 'stopPreview', 'setVideoPosition', 'getPreviewImage', 'buildRecord', 'startRecord', 'pauseRecord',
    'stopRecord', 'cancelRecord', 'shutDown'];
  const own = (C) => Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor');
  // Whatever is installed is one of the class's methods, in the class's order.
  assert.deepStrictEqual(own(m.CaptureManager), manager.filter((n) => own(m.CaptureManager).includes(n)));
  assert.deepStrictEqual(own(m.AggregateSession), session.filter((n) => own(m.AggregateSession).includes(n)));
  assert.ok(own(m.CaptureManager).includes('ping'));
  assert.ok(own(m.AggregateSession).includes('setAudioEncoder') && own(m.AggregateSession).includes('setAudioEncoderConfig'));
});

test('the engine build and the stand-in build have the same methods', () => {
  const { hooksPath } = require('./support');
  const own = (C) => Object.getOwnPropertyNames(C.prototype).filter((n) => n !== 'constructor');
  const hooks = load(hooksPath);
  assert.deepStrictEqual(own(m.CaptureManager), own(hooks.CaptureManager));
  assert.deepStrictEqual(own(m.AggregateSession), own(hooks.AggregateSession));
  assert.ok(own(m.AggregateSession).includes('getPreviewImage'));
  assert.strictEqual(own(hooks.AggregateSession).length, 25);
  assert.strictEqual(own(hooks.CaptureManager).length, 6);
});
