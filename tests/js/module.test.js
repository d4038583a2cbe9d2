'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const { addonPath, hooksPath, load, eventually, logText, logsDir, tempDir } = require('./support');

const m = load();

test('exports the two classes and the ten functions as plain properties', () => {
  const names = ['CaptureManager', 'AggregateSession', 'LOG_DEBUG', 'LOG_INFO', 'LOG_ERROR', 'setConfiguration',
    'updateMainWindow', 'osxRemoveUIArtifact', 'osxRestoreUIArtifact', 'getPerformanceCounters',
    'getLocalizationData', 'setupSketchTool'];
  assert.deepStrictEqual(Object.keys(m), names);
  for (const n of names) {
    const d = Object.getOwnPropertyDescriptor(m, n);
    assert.strictEqual(typeof d.value, 'function', n);
    assert.ok(d.writable && d.enumerable && d.configurable, n);
  }
});

test('the loader names the build command when the addon is missing', () => {
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib'))})`], {
    env: { ...process.env, BREVANT_ADDON: '/nonexistent/brevant_engine.node' }, encoding: 'utf8',
  });
  assert.notStrictEqual(r.status, 0);
  assert.match(r.stderr, /not built/);
  assert.match(r.stderr, /cmake --build build --target brevant_engine/);
});

test('log functions write "Electron - " lines at their level only', async () => {
  m.setConfiguration({ logsDir: logsDir, logLevel: 'warning' });
  m.LOG_INFO('hidden-info-line');
  m.LOG_ERROR('shown-error-line');
  m.setConfiguration({ logsDir: logsDir, logLevel: 'info' });
  m.LOG_INFO('shown-info-line');
  m.LOG_DEBUG('hidden-debug-line');
  m.LOG_INFO();
  m.LOG_INFO(12);
  await eventually(() => logText().includes('Electron - 12'), 'log lines');
  const text = logText();
  assert.match(text, /<E> .*Electron - shown-error-line/);
  assert.match(text, /<I> .*Electron - shown-info-line/);
  assert.match(text, /Electron - undefined/);
  assert.ok(!text.includes('hidden-info-line'));
  assert.ok(!text.includes('hidden-debug-line'));
  assert.throws(() => m.LOG_INFO(Symbol('s')), TypeError);
  m.setConfiguration({ logsDir: logsDir, logLevel: 'debug' });
});

test('setConfiguration: log levels, refused values and wrong arguments', async () => {
  const cases = [
    { level: 'info', accepted: true },
    { level: 'verbose', accepted: false },
    { level: 'error', accepted: false },
    { level: 'Debug', accepted: false },
    { level: 7, accepted: false },
    { level: 'debug', accepted: true },
  ];
  for (const c of cases) {
    m.setConfiguration({ logsDir, logLevel: c.level });
    const shown = typeof c.level === 'string' ? c.level : String(c.level);
    await eventually(() => logText().includes(`set log level '${shown}'`), `set log level ${shown}`);
    assert.strictEqual(logText().includes(`Invalid log level '${shown}'`), !c.accepted, shown);
  }
  await eventually(() => logText().includes('~setConfiguration'), '~setConfiguration');

  // Conversions that throw: the exception reaches the caller and the settings stay.
  const cyclic = { logsDir }; cyclic.self = cyclic;
  const getter = { get boom() { throw new RangeError('getter threw'); } };
  const bad = [
    [undefined, TypeError], [null, TypeError], [cyclic, TypeError], [{ big: 10n }, TypeError],
    [getter, RangeError], [[1, 2], TypeError], [5, TypeError], [() => 1, TypeError],
  ];
  for (const [arg, type] of bad) assert.throws(() => m.setConfiguration(arg), type, String(arg));
  assert.throws(() => m.setConfiguration(), TypeError);
  m.setConfiguration({ logsDir, logLevel: 'debug', gone: undefined, fn() {} });
});

test('setConfiguration leaves out undefined and function values, at every depth, and keeps the rest', () => {
  // The test build reads the settings back as every reader of a setting sees them; it logs apart.
  const hooked = require(hooksPath);
  const ownLogs = tempDir('brevant-hooked-');
  hooked.setConfiguration({
    logsDir: ownLogs, logLevel: 'debug', gone: undefined, fn() {}, arrow: () => 1, zero: 0, empty: '', none: null,
    nested: { gone: undefined, fn() {}, kept: true }, list: [1, undefined, () => 1],
  });
  assert.deepStrictEqual(JSON.parse(hooked.__testHooks.settings()), {
    logsDir: ownLogs, logLevel: 'debug', zero: 0, empty: '', none: null, nested: { kept: true }, list: [1, null, null],
  });
});

test('getPerformanceCounters gives cpuPercent, diskFree and memFree; a missing folder has no free disk', async () => {
  const first = JSON.parse(m.getPerformanceCounters());
  assert.deepStrictEqual(Object.keys(first).sort(), ['cpuPercent', 'diskFree', 'memFree']);
  for (const k of Object.keys(first)) assert.ok(Number.isInteger(first[k]) && first[k] >= 0, k);
  assert.ok(first.cpuPercent <= 100);
  assert.ok(first.memFree > 0 && first.diskFree > 0);
  const again = JSON.parse(m.getPerformanceCounters());
  assert.ok(again.cpuPercent >= 0 && again.cpuPercent <= 100);
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: path.join(logsDir, 'does-not-exist') });
  assert.strictEqual(JSON.parse(m.getPerformanceCounters()).diskFree, 0);
  await eventually(() => /Failed to call statvfs: 2 - No such file or directory/.test(logText()), 'statvfs line');
  // The settings are replaced whole: without the key the default folder "." counts again.
  m.setConfiguration({ logsDir, logLevel: 'debug' });
  assert.ok(JSON.parse(m.getPerformanceCounters()).diskFree > 0);
});

test('getLocalizationData reads LC_ALL, LC_MESSAGES and LANG; a locale without a region throws', () => {
  const localeFree = { ...process.env };
  for (const k of ['LC_ALL', 'LC_MESSAGES', 'LANG']) delete localeFree[k];
  const run = (env) => spawnSync(process.execPath, ['-e',
    `const m = require(${JSON.stringify(addonPath)}); m.setConfiguration({logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning'});` +
    `try { process.stdout.write(m.getLocalizationData()); } catch (e) { process.stdout.write('THROW ' + e.constructor.name + ' ' + e.message); }`],
  { env: { ...localeFree, ...env }, encoding: 'utf8' }).stdout;
  const cases = [
    [{ LANG: 'en_US.UTF-8' }, { lang: 'en', location: 'US' }],
    [{ LANG: 'en_US.UTF-8', LC_MESSAGES: 'de_AT@euro' }, { lang: 'de', location: 'AT' }],
    [{ LANG: 'en_US.UTF-8', LC_MESSAGES: 'de_AT', LC_ALL: 'ja_JP.eucJP' }, { lang: 'ja', location: 'JP' }],
  ];
  for (const [env, want] of cases) assert.deepStrictEqual(JSON.parse(run(env)), want, JSON.stringify(env));
  for (const env of [{ LANG: 'fr' }, { LANG: 'C' }, {}]) {
    const out = run(env);
    assert.match(out, /^THROW TypeError  src\/Node\/NodeMain\.cpp \(\d+\) : getLocalizationData exception: /, out);
  }
});

test('updateMainWindow does nothing with any arguments', () => {
  assert.strictEqual(m.updateMainWindow(), undefined);
  assert.strictEqual(m.updateMainWindow(1, {}, Symbol('x')), undefined);
});

test('window functions refuse a missing argument, a non-buffer and a buffer shorter than 4 bytes', () => {
  const fns = ['osxRemoveUIArtifact', 'osxRestoreUIArtifact', 'setupSketchTool'];
  const bad = [[], [{}], ['0x1234'], [42], [Buffer.alloc(3)], [new Uint8Array(2)], [null]];
  const prefix = /^ src\/Node\/NodeMain\.cpp \((\d+)\) :  src\/Node\/NodeMain\.cpp \((\d+)\) : -$/;
  for (const fn of fns) {
    for (const args of bad) {
      assert.throws(() => m[fn](...args), (e) => e instanceof TypeError && prefix.test(e.message), `${fn}(${args})`);
    }
  }
});

test('a buffer naming no window: the style functions change nothing, setupSketchTool throws "no window"', () => {
  const none = [Buffer.alloc(4), Buffer.from([0xff, 0xff, 0xff, 0x7f]), Buffer.from([1, 0, 0, 0, 1, 0, 0, 0])];
  for (const b of none) {
    assert.strictEqual(m.osxRemoveUIArtifact(b), undefined);
    assert.strictEqual(m.osxRestoreUIArtifact(b), undefined);
    assert.throws(() => m.setupSketchTool(b), (e) => e instanceof TypeError && /\) : exception:  no window$/.test(e.message));
  }
});

test('loads a second time from another file, and in a worker thread', async () => {
  const copy = path.join(tempDir('brevant-copy-'), 'brevant_engine.node');
  fs.copyFileSync(addonPath, copy);
  const second = require(copy);
  assert.notStrictEqual(second.CaptureManager, m.CaptureManager);
  const pinged = await new Promise((resolve, reject) => {
    const c = new second.CaptureManager(() => resolve(c.m_sessionId), reject, () => {});
    c.ping();
  });
  assert.match(pinged, /^[0-9A-F-]{36}$/);

  // The same file opened into a second module object gets classes of its own.
  const again = { exports: {} };
  process.dlopen(again, addonPath);
  assert.notStrictEqual(again.exports.AggregateSession, m.AggregateSession);
  await new Promise((resolve) => new again.exports.AggregateSession(() => {}, resolve, () => {}).setAudioEncoder({}));

  const { Worker } = require('node:worker_threads');
  const w = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(addonPath)});
    const c = new m.CaptureManager((...a) => parentPort.postMessage({ argc: a.length, id: c.m_sessionId }), () => {}, () => {});
    new m.AggregateSession(() => {}, () => {}, () => {});
    c.ping();`, { eval: true });
  const msg = await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
  assert.strictEqual(msg.argc, 0);
  assert.match(msg.id, /^[0-9A-F-]{36}$/);
  const code = await new Promise((resolve) => w.once('exit', resolve));
  assert.strictEqual(code, 0);
});

test('a script that made both classes and pinged exits by itself', () => {
  const r = spawnSync(process.execPath, ['-e', `
    const m = require(${JSON.stringify(addonPath)});
    m.setConfiguration({ logsDir: ${JSON.stringify(logsDir)}, logLevel: 'warning' });
    const c = new m.CaptureManager(() => console.log('pinged'), () => {}, () => {});
    const s = new m.AggregateSession(() => {}, () => console.log('refused'), () => {});
    c.ping();
    s.setAudioEncoder({});`], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(r.signal, null, 'did not exit by itself');
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(r.stdout.trim().split('\n'), ['pinged', 'refused']);
});
