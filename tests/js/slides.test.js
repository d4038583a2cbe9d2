'use strict';
// Slide capture with a recording, from JavaScript, with a real LibreOffice Impress on the test desktop:
// an office of the test's own opens a three-slide deck, its show is started and moved over UNO by a test
// tool (the engine asks the office for a UNO pipe of its own), and the session records the screen and
// "brevant_mic" with "capturePowerPoint" on. Skipped, saying why, only where the office cannot start.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { buildDir, decodesCleanly, eventually, load, logsDir, screenRecording, tempDir, toolEnv } = require('./support');

const m = load();
const showTool = path.join(buildDir, 'impress_show');
const which = (program) => spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).stdout.trim();
const soffice = which('soffice');
const skip = (!process.env.DISPLAY && 'no X display (run inside tests/env/with-desktop)') ||
  (!soffice && 'LibreOffice is not installed (scripts/setup installs it)') ||
  (!fs.existsSync(path.join(buildDir, 'libbrevant_impress_uno.so')) && 'the UNO module was not built (libreoffice-dev missing)') ||
  (!fs.existsSync(showTool) && 'the UNO test tool was not built');

const slides = [['Alpha title', 'alpha body'], ['Beta title', 'beta one'], ['Gamma title', '']];
function deck() {
  const frame = (y, text) => `<draw:frame svg:x="2cm" svg:y="${y}" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>${text}</text:p></draw:text-box></draw:frame>`;
  const pages = slides.map(([title, body], i) => `<draw:page draw:name="s${i + 1}">${frame('2cm', title)}${body ? frame('8cm', body) : ''}</draw:page>`);
  return `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>${pages.join('')}</office:presentation></office:body>
</office:document>
`;
}
// No tip of the day or first-start dialog over the show.
const profileSettings = `<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
`;

// The office's pipe sockets (always in /tmp).
function officeSockets() {
  const prefix = `OSL_PIPE_${process.getuid()}_`;
  return fs.readdirSync('/tmp').filter((f) => f.startsWith(prefix)).map((f) => path.join('/tmp', f));
}
const listenedOn = (socket) => new Promise((resolve) => {
  const c = net.connect(socket, () => { c.destroy(); resolve(true); });
  c.on('error', (e) => resolve(e.code !== 'ECONNREFUSED' && e.code !== 'ENOENT'));
});

// The test's office in a process group of its own; stop() ends everything it started and removes the
// pipe sockets it left behind.
function startOffice(dir, toolPipe) {
  const before = new Set(officeSockets());
  const child = spawn(soffice, [`-env:UserInstallation=file://${dir}/profile`, '--norestore', '--nologo',
    `--accept=pipe,name=${toolPipe};urp;`, path.join(dir, 'deck.fodp')],
  { detached: true, stdio: 'ignore', env: { ...toolEnv(), TMPDIR: dir } });
  const exited = new Promise((r) => child.once('exit', r));
  const groupAlive = () => { try { process.kill(-child.pid, 0); return true; } catch { return false; } };
  return {
    async stop() {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone already */ }
      if (!(await eventually(() => !groupAlive(), 'the office to end', 15000).catch(() => false))) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
      }
      await exited;
      for (const socket of officeSockets()) {
        if (!before.has(socket) && !(await listenedOn(socket))) fs.rmSync(socket, { force: true });
      }
    },
  };
}

test('slides of a real Impress show become "capture-ppt" events on the recording\'s time line', { skip, timeout: 240000 }, async (t) => {
  const dir = tempDir('brevant-slides-');
  fs.mkdirSync(path.join(dir, 'profile', 'user'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'profile', 'user', 'registrymodifications.xcu'), profileSettings);
  fs.writeFileSync(path.join(dir, 'deck.fodp'), deck());
  const rec = path.join(dir, 'rec');
  fs.mkdirSync(rec);
  m.setConfiguration({ logsDir, logLevel: 'debug', recordingsDir: rec, capturePowerPoint: true });
  t.after(() => m.setConfiguration({ logsDir, logLevel: 'debug' }));

  const toolPipe = `brevant_test_${process.pid}`;
  const show = (...args) => execFileSync(showTool, [toolPipe, ...args], { encoding: 'utf8', env: toolEnv() }).trim();
  const office = startOffice(dir, toolPipe);
  t.after(() => office.stop());
  const hasWindow = () => spawnSync('xdotool', ['search', '--name', 'deck\\.fodp'], { env: toolEnv() }).status === 0;
  if (!(await eventually(hasWindow, 'the deck window', 60000).catch(() => false))) {
    t.skip('LibreOffice did not open the deck on this desktop within 60 s');
    return;
  }
  // As a user does, once the document is there.
  await new Promise((r) => setTimeout(r, 1000));
  assert.strictEqual(show('start'), 'index 0');

  const { manager, session, built } = await screenRecording(m, 'js-slides.mp4');
  const started = Date.now();
  await session.call('startRecord');
  const slideEvents = () => session.events.filter((e) => e.event === 'capture-ppt');
  const arrived = [];
  const nextSlide = async (n) => {
    await eventually(() => slideEvents().length >= n, `slide event ${n}`, 30000);
    arrived.push(Date.now() - started);
  };

  // The slide on screen at the start, then each new one.
  await nextSlide(1);
  // Though the office was not yet accepting UNO connections when the recording started.
  assert.ok(arrived[0] < 5000, `the first slide came ${arrived[0]} ms after startRecord`);
  const moved = [];
  moved.push(Date.now() - started);
  assert.strictEqual(show('next'), 'index 1');
  await nextSlide(2);
  // The same slide again is no change.
  assert.strictEqual(show('goto', '1'), 'index 1');
  await new Promise((r) => setTimeout(r, 1500));
  assert.strictEqual(slideEvents().length, 2, 'no event for the slide shown already');
  moved.push(Date.now() - started);
  assert.strictEqual(show('next'), 'index 2');
  await nextSlide(3);
  await new Promise((r) => setTimeout(r, 500));

  const stopped = await session.call('stopRecord', {});
  assert.deepStrictEqual(stopped, built);
  await session.call('shutDown');
  await manager.call('shutDown');

  const events = slideEvents();
  assert.strictEqual(events.length, 3, JSON.stringify(events));
  const folder = path.join(rec, 'Slides', 'js-slides');
  let previous = -Infinity;
  events.forEach(({ data }, i) => {
    const [title, body] = slides[i];
    assert.deepStrictEqual(Object.keys(data).sort(), ['description', 'slide-path', 'timestamp', 'title']);
    assert.strictEqual(data.title, title);
    assert.strictEqual(data.description, body ? `${body}\n` : '');
    assert.strictEqual(path.dirname(data['slide-path']), folder);
    assert.match(path.basename(data['slide-path']), /^\d{10}\.\d+\.jpg$/);
    const jpeg = fs.readFileSync(data['slide-path']);
    assert.ok(jpeg.length > 1000 && jpeg[0] === 0xff && jpeg[1] === 0xd8, 'a JPEG file');
    // Milliseconds on the recording's time line, which begins at the first sample after startRecord:
    // after the slide was shown, before its event arrived (the hop to JavaScript comes last).
    assert.ok(Number.isInteger(data.timestamp), String(data.timestamp));
    assert.ok(data.timestamp > previous, `${data.timestamp} after ${previous}`);
    assert.ok(data.timestamp <= arrived[i] + 100, `slide ${i + 1} at ${data.timestamp} ms, event after ${arrived[i]} ms`);
    if (i > 0) assert.ok(data.timestamp >= moved[i - 1] - 1000, `slide ${i + 1} at ${data.timestamp} ms, moved at ${moved[i - 1]} ms`);
    previous = data.timestamp;
  });
  assert.deepStrictEqual(fs.readdirSync(folder).sort(), events.map((e) => path.basename(e.data['slide-path'])).sort());
  decodesCleanly(stopped.path);
});
