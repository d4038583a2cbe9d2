'use strict';
// Deliveries from engine threads to the callbacks, through the test build of the addon whose hooks make
// a proxy's delegate report the way the engine does.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { gc, hooksPath, load, logsDir, recorder, eventually } = require('./support');

const m = load(hooksPath);
const hooks = m.__testHooks;

async function deliveredOnce(kind, value, Cls = m.CaptureManager) {
  const r = recorder();
  const o = new Cls(r.success, r.error, r.event);
  hooks.report(o, kind, value);
  await eventually(() => r.calls.length === 1, `${kind} ${value}`);
  return r.calls[0];
}

test('success values arrive converted by their kind', async () => {
  const cases = [
    ['none', 'success', []],
    ['string', 'success', ['a text ü']],
    ['int', 'success', [42]],
    ['uint', 'success', [2 ** 40]],
    ['double', 'success', [2.5]],
    ['true', 'success', [1]],
    ['false', 'success', [0]],
    ['{"a":1,"ok":true,"no":false,"list":[1,"x",null,true],"nested":{"b":0.5}}', 'success',
      [{ a: 1, ok: true, no: false, list: [1, 'x', null, true], nested: { b: 0.5 } }]],
    ['[1,[2],{}]', 'success', [[1, [2], {}]]],
    ['{}', 'success', [{}]],
    ['nan-in-dict', 'success', ['{\n    x = nan;\n}']],
    ['data-in-dict', 'success', ['{\n    blob = {length = 3, bytes = 0x0102ab};\n}']],
    ['null', 'success', [null]],
  ];
  for (const [value, kind, args] of cases) {
    const c = await deliveredOnce('success', value);
    assert.strictEqual(c.kind, kind, value);
    assert.strictEqual(c.argc, args.length, value);
    assert.deepStrictEqual(c.args, args, value);
  }
  const nan = await deliveredOnce('success', 'top-nan');
  assert.ok(Number.isNaN(nan.args[0]));
});

test('errors arrive as {code, description, domain, userInfo}', async () => {
  const engine = await deliveredOnce('error', 'engine');
  assert.strictEqual(engine.kind, 'error');
  const e = engine.args[0];
  assert.deepStrictEqual(Object.keys(e), ['code', 'description', 'domain', 'userInfo']);
  assert.strictEqual(e.code, 'EngineError_UnspecifiedError');
  assert.strictEqual(e.description, 'it failed');
  assert.strictEqual(e.domain, 'com.tesmora.brevant.EngineError');
  assert.strictEqual(e.userInfo.OriginatingFile, 'TestHooks.cpp');
  assert.strictEqual(typeof e.userInfo.OriginatingLine, 'number');

  const plain = (await deliveredOnce('error', 'plain')).args[0];
  assert.deepStrictEqual(plain, {
    code: '-50', description: 'plain failure', domain: 'SomeDomain',
    userInfo: {
      NSLocalizedDescription: 'plain failure', dict: { k: 'v' }, num: 7,
      UnderlyingError: { code: -50, domain: 'Inner', userInfo: { NSLocalizedDescription: 'inner', n: 1 } },
    },
  });
});

test('events arrive as {event, data}; data JSON cannot carry makes the whole a description', async () => {
  const ok = await deliveredOnce('event', '{"state":"Added","device_id":"x"}');
  assert.deepStrictEqual(ok, { kind: 'event', argc: 1, args: [{ event: 'test-event', data: { state: 'Added', device_id: 'x' } }] });
  const text = await deliveredOnce('event', 'true');
  assert.deepStrictEqual(text.args, [{ event: 'test-event', data: true }]);
  const bad = await deliveredOnce('event', 'nan-in-dict');
  assert.deepStrictEqual(bad.args, ['{\n    event = "test-event";\n    data = {\n        x = nan;\n    };\n}']);
});

test('audio levels become "audio-level" with at least Channel0 and Channel1', async () => {
  const cases = [
    ['[40.5]', { Channel0: 40.5, Channel1: 40.5 }],
    ['[]', { Channel0: 0, Channel1: 0 }],
    ['[0.1, 0.2, 0.3]', { Channel0: Math.fround(0.1), Channel1: Math.fround(0.2), Channel2: Math.fround(0.3) }],
  ];
  for (const [levels, data] of cases) {
    const c = await deliveredOnce('levels', levels, m.AggregateSession);
    assert.deepStrictEqual(c.args, [{ event: 'audio-level', data }], levels);
  }
  assert.strictEqual(Math.fround(0.1), 0.10000000149011612);
});

test('many reports from an engine thread arrive all, in order', async () => {
  const r = recorder();
  const o = new m.AggregateSession(r.success, r.error, r.event);
  hooks.report(o, 'success', '{"seq":0}', 500);
  await eventually(() => r.calls.length === 500, '500 reports');
  assert.deepStrictEqual(r.calls.map((c) => c.args[0].seq), [...Array(500).keys()]);
});

test('reports queued on the JavaScript thread are delivered on a later turn, together', async () => {
  const r = recorder();
  const o = new m.CaptureManager(r.success, r.error, r.event);
  hooks.reportNow(o, 2);
  assert.strictEqual(r.calls.length, 0);
  await eventually(() => r.calls.length === 2, 'two reports');
  assert.deepStrictEqual(r.calls.map((c) => c.args[0].now), [0, 1]);
});

test('an exception thrown by a callback takes the uncaught-exception course; later deliveries go on', () => {
  const script = `
    const m = require(${JSON.stringify(hooksPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning' });
    let seen = 0;
    process.on('uncaughtException', (e) => console.log('uncaught ' + e.message));
    const c = new m.CaptureManager((v) => { seen++; console.log('got ' + v.seq); if (v.seq === 0) throw new Error('from callback'); },
      () => {}, () => {});
    m.__testHooks.report(c, 'success', '{"seq":0}', 3);
    setTimeout(() => {}, 300);`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), ['got 0', 'uncaught from callback', 'got 1', 'got 2']);
  const unhandled = spawnSync(process.execPath, ['-e', script.replace(/process.on[^\n]*\n/, '')], { encoding: 'utf8', timeout: 20000 });
  assert.notStrictEqual(unhandled.status, 0);
  assert.match(unhandled.stderr, /from callback/);
});

test('an object collected with a report in flight neither crashes nor delivers', async () => {
  let delivered = 0;
  let held;
  (() => {
    const o = new m.CaptureManager(() => delivered++, () => delivered++, () => delivered++);
    held = hooks.hold(o);
  })();
  await eventually(() => { gc(); return hooks.heldClosed(held); }, 'the proxy to be collected');
  hooks.heldReport(held, 100);
  await new Promise((r) => setTimeout(r, 100));
  assert.strictEqual(delivered, 0);
});

test('an object collected with deliveries queued and signalled does not crash', async () => {
  for (let i = 0; i < 20; i++) {
    (() => {
      const o = new m.AggregateSession(() => {}, () => {}, () => {});
      hooks.reportNow(o, 5);
      hooks.report(o, 'success', '{"seq":0}', 50);
    })();
    gc();
  }
  await new Promise((r) => setTimeout(r, 200));
  gc();
});

test('Node waits for the report of a started operation, and only for that', () => {
  const script = (started) => `
    const m = require(${JSON.stringify(hooksPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning' });
    const c = new m.CaptureManager(() => console.log('report'), () => {}, () => {});
    m.__testHooks.report(c, 'success', 'none', 1, 500, 'e', ${started});`;
  const waited = spawnSync(process.execPath, ['-e', script(true)], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(waited.status, 0, waited.stderr);
  assert.strictEqual(waited.stdout.trim(), 'report');
  // A report nobody waits for (an event, say) does not keep a finished script alive.
  const left = spawnSync(process.execPath, ['-e', script(false)], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(left.status, 0, left.stderr);
  assert.strictEqual(left.stdout.trim(), '');
});

test('what the engine raises on its own ends no wait: a script stays for its operations\' answers', () => {
  // Each operation answers after the delay given with it; the engine's own report comes at 100 ms, from
  // a thread of its own, while a timer keeps the script alive for 300 ms.
  const script = (ops, kind) => `
    const m = require(${JSON.stringify(hooksPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning' });
    const s = new m.AggregateSession((v) => console.log(v && v.op ? 'answer ' + v.op : 'success'),
      (e) => console.log('error ' + e.description), () => {});
    for (const [op, ms] of ${JSON.stringify(ops)}) { m.__testHooks.answerAfter(ms); s[op](); }
    m.__testHooks.report(s, ${JSON.stringify(kind)}, ${JSON.stringify(kind === 'error' ? 'engine' : 'none')}, 1, 100);
    setTimeout(() => {}, 300);`;
  const cases = [
    [[['startRecord', 800]], 'error', ['error it failed', 'answer startRecord']],
    [[['startRecord', 800]], 'success', ['success', 'answer startRecord']],
    // Two waits: the first answer ends one of them only.
    [[['startRecord', 500], ['stopRecord', 1200]], 'error', ['error it failed', 'answer startRecord', 'answer stopRecord']],
    // Nothing waits: the report starts no wait, and the script ends with its timer.
    [[], 'error', ['error it failed']],
  ];
  for (const [ops, kind, lines] of cases) {
    const r = spawnSync(process.execPath, ['-e', script(ops, kind)], { encoding: 'utf8', timeout: 20000 });
    const what = `${ops.map(([op]) => op)} with an unsolicited ${kind}`;
    assert.strictEqual(r.signal, null, `${what}: did not exit by itself`);
    assert.strictEqual(r.status, 0, r.stderr);
    assert.deepStrictEqual(r.stdout.trim().split('\n').filter(Boolean), lines, what);
  }
});

test('a worker that ends while engine threads still report neither crashes nor delivers', async () => {
  const { Worker } = require('node:worker_threads');
  for (const end of ['terminate', 'exit']) {
    const w = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const m = require(${JSON.stringify(hooksPath)});
      const c = new m.CaptureManager(() => parentPort.postMessage('delivered'), () => {}, () => {});
      const s = new m.AggregateSession(() => parentPort.postMessage('delivered'), () => {}, () => {});
      m.__testHooks.report(c, 'success', 'none', 200, 100, 'e', true);
      m.__testHooks.report(s, 'levels', '[1, 2]', 200, 100);
      parentPort.postMessage('ready');
      if (${JSON.stringify(end)} === 'exit') process.exit(0);`, { eval: true });
    const seen = [];
    w.on('message', (msg) => seen.push(msg));
    await new Promise((r) => w.once('message', r));
    if (end === 'terminate') await w.terminate();
    else await new Promise((r) => w.once('exit', r));
    await new Promise((r) => setTimeout(r, 300));  // the reports come after the worker is gone
    assert.ok(!seen.includes('delivered'), end);
  }
});
