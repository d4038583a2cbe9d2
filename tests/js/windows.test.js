'use strict';
// The window utilities on windows of a test program that names this process as their owner; what they
// did is read back with xprop and xwininfo.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { buildDir, load, eventually, handle4, handle8 } = require('./support');

const m = load();
const haveDisplay = !!process.env.DISPLAY;

// Starts test windows with the given titles, owned by `pid`; resolves to {ids, command, close}.
async function windows(titles, pid = process.pid) {
  const child = spawn(path.join(buildDir, 'test_windows'), [String(pid), ...titles], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const queue = [];
  let wake = null;
  lines.on('line', (l) => { queue.push(l); if (wake) wake(); });
  const next = async () => {
    while (!queue.length) await new Promise((r) => { wake = r; });
    return queue.shift();
  };
  const ids = [];
  for (;;) {
    const l = await next();
    if (l === 'ready') break;
    ids.push(Number(l));
  }
  return {
    ids,
    async command(cmd, id) { child.stdin.write(`${cmd} ${id}\n`); return next(); },
    close() { child.stdin.end(); return new Promise((r) => child.once('exit', r)); },
  };
}

function prop(id, name) {
  const out = execFileSync('xprop', ['-id', String(id), name], { encoding: 'utf8' }).trim();
  const eq = out.indexOf(' = ');
  return eq < 0 ? null : out.slice(eq + 3);
}
const level = (id) => Number(prop(id, '_BREVANT_WINDOW_LEVEL') ?? 0);
const netState = (id) => (prop(id, '_NET_WM_STATE') ?? '').split(', ').filter(Boolean);
// Children of the root window, back-most first; only those of `among` when given (other test files map
// windows on the same display meanwhile).
function stacking(among) {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const all = [...out.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((x) => Number(x[1])).reverse();  // xwininfo lists the front-most first
  return among ? all.filter((id) => among.includes(id)) : all;
}

test('style bits: the title bar comes off, the standard style comes back', { skip: !haveDisplay }, async () => {
  const w = await windows(['Main', 'Other']);
  try {
    const [a, b] = w.ids;
    m.osxRemoveUIArtifact(handle4(a));  // a window never styled reads as 15
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '14');
    m.osxRemoveUIArtifact(handle8(a));  // no title bar: nothing changes
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '14');
    // Motif hints carry it to the window manager: no title decoration left.
    const motif = prop(a, '_MOTIF_WM_HINTS').split(', ').map(Number);
    assert.strictEqual(motif[2] & 8, 0);
    m.osxRestoreUIArtifact(handle8(a));
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '263');
    assert.strictEqual(prop(b, '_BREVANT_STYLE_MASK'), null);
    m.osxRestoreUIArtifact(handle4(b));
    assert.strictEqual(prop(b, '_BREVANT_STYLE_MASK'), '263');
    assert.notStrictEqual(Number(prop(b, '_MOTIF_WM_HINTS').split(', ')[2]) & 8, 0);
  } finally {
    await w.close();
  }
});

test('setupSketchTool raises the sketch window to 23, the others to 24, and restores on close', { skip: !haveDisplay }, async () => {
  const stranger = await windows(['Stranger'], 1);  // another process's window, first at the back
  const w = await windows(['Main', 'Sketch Tool', 'Sketch Tool', 'Panel']);
  try {
    const [main, sketch, sketch2, panel] = w.ids;
    const ours = [stranger.ids[0], ...w.ids];
    await w.command('unmap', panel);  // not visible: gets its level, is not raised
    execFileSync('xdotool', ['windowraise', String(stranger.ids[0])]);
    assert.strictEqual(stacking(ours).at(-1), stranger.ids[0]);

    m.setupSketchTool(handle4(sketch));
    m.setupSketchTool(handle8(sketch));  // a second handler for the same window
    assert.strictEqual(level(sketch), 23);
    for (const id of [main, sketch2, panel]) assert.strictEqual(level(id), 24, `window ${id}`);
    for (const id of [main, sketch, sketch2]) assert.deepStrictEqual(netState(id), ['_NET_WM_STATE_ABOVE']);
    assert.strictEqual(prop(stranger.ids[0], '_BREVANT_WINDOW_LEVEL'), null);
    // The visible windows of the application are in front, in their former order among themselves.
    const order = stacking(ours);
    const pos = (id) => order.indexOf(id);
    assert.ok(pos(main) > pos(stranger.ids[0]) && pos(sketch) > pos(stranger.ids[0]) && pos(sketch2) > pos(stranger.ids[0]));
    assert.ok(pos(main) < pos(sketch) && pos(sketch) < pos(sketch2));

    assert.strictEqual(await w.command('destroy', sketch), `destroyed ${sketch}`);
    await eventually(() => level(sketch2) === 0, 'the other sketch window back at level 0');
    assert.deepStrictEqual(netState(sketch2), []);
    assert.strictEqual(level(main), 24);
    assert.strictEqual(level(panel), 24);
    assert.strictEqual(stacking(ours).at(-1), sketch2);
  } finally {
    await w.close();
    await stranger.close();
  }
});
