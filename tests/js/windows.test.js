'use strict';
// The window utilities on windows of a test program that names this process as their owner; what they
// did is read back with xprop and xwininfo. On a desktop with a window manager (tests/env/with-desktop
// with BREVANT_TEST_WM) it is read from what the manager reports: the state it keeps on the client
// windows, its frames' extents and allowed actions, and the stacking of its frames and its client list.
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

function xprop(target, name) {
  const out = execFileSync('xprop', [...target, name], { encoding: 'utf8' }).trim();
  const eq = out.indexOf(' = ');
  if (eq >= 0) return out.slice(eq + 3);
  // Window lists: "NAME(WINDOW): window id # 0x..., 0x...".
  const hash = out.indexOf(' # ');
  return hash < 0 ? null : out.slice(hash + 3);
}
const prop = (id, name) => xprop(['-id', String(id)], name);
const list = (text) => (text ?? '').split(', ').filter(Boolean);
const level = (id) => Number(prop(id, '_BREVANT_WINDOW_LEVEL') ?? 0);
const netState = (id) => list(prop(id, '_NET_WM_STATE'));
const wmCheck = haveDisplay ? xprop(['-root'], '_NET_SUPPORTING_WM_CHECK') : null;
const haveWm = !!wmCheck && prop(wmCheck, '_NET_SUPPORTING_WM_CHECK') === wmCheck;

function rootChildren() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...out.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((x) => Number(x[1])).reverse();  // xwininfo lists the front-most first
}
// The child of the root that holds the window: the window manager's frame, or the window itself; null
// for a window that is gone.
function topLevel(id) {
  for (let w = id; ;) {
    let tree;
    try {
      tree = execFileSync('xwininfo', ['-tree', '-id', String(w)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      return null;
    }
    const root = Number(tree.match(/Root window id: (0x[0-9a-f]+)/)[1]);
    const parent = Number(tree.match(/Parent window id: (0x[0-9a-f]+)/)[1]);
    if (parent === root || parent === 0) return w;
    w = parent;
  }
}
const viewable = (id) => {
  try {
    return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', String(id)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }));
  } catch {
    return false;
  }
};
// The shown windows of `among` back-most first, by the stacking of the root's children (other test files
// map windows on the same display meanwhile); under a window manager by its frames.
function stacking(among) {
  const children = rootChildren();
  return among.filter(viewable).map((id) => [id, children.indexOf(topLevel(id))]).filter(([, pos]) => pos >= 0)
    .sort((a, b) => a[1] - b[1]).map(([id]) => id);
}
// The window manager's own account of its managed windows, back-most first.
const clientStacking = (among) => list(xprop(['-root'], '_NET_CLIENT_LIST_STACKING')).map(Number).filter((id) => among.includes(id));
// The stacking order once it holds `ok`; under a window manager, frames and client list agree on it.
async function stackedSo(among, ok, what) {
  let seen;
  try {
    return await eventually(() => {
      const order = stacking(among);
      seen = { order, clients: haveWm ? clientStacking(among) : undefined };
      if (haveWm && seen.clients.join() !== order.filter((id) => seen.clients.includes(id)).join()) return false;
      return ok(order) && order;
    }, what);
  } catch (e) {
    e.message += ` (windows ${among.join(', ')}; last seen ${JSON.stringify(seen)})`;
    throw e;
  }
}

// What the window manager made of a window's style: its title bar's height and the actions it allows.
const frameTop = (id) => Number(list(prop(id, '_NET_FRAME_EXTENTS'))[2]);
const allows = (id, action) => list(prop(id, '_NET_WM_ALLOWED_ACTIONS')).includes(`_NET_WM_ACTION_${action}`);

test('style bits: the title bar comes off, the standard style comes back', { skip: !haveDisplay }, async () => {
  const w = await windows(['Main', 'Other']);
  try {
    const [a, b] = w.ids;
    const titled = haveWm ? frameTop(a) : 0;
    m.osxRemoveUIArtifact(handle4(a));  // a window never styled reads as 15
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '14');
    m.osxRemoveUIArtifact(handle8(a));  // no title bar: nothing changes
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '14');
    // Motif hints carry it to the window manager: no title decoration left.
    const motif = prop(a, '_MOTIF_WM_HINTS').split(', ').map(Number);
    assert.strictEqual(motif[2] & 8, 0);
    if (haveWm) {
      await eventually(() => frameTop(a) < titled, 'the title bar taken off by the window manager');
      assert.ok(allows(a, 'RESIZE') && allows(a, 'CLOSE') && allows(a, 'MINIMIZE'));
    }
    m.osxRestoreUIArtifact(handle8(a));
    assert.strictEqual(prop(a, '_BREVANT_STYLE_MASK'), '263');
    assert.strictEqual(prop(b, '_BREVANT_STYLE_MASK'), null);
    m.osxRestoreUIArtifact(handle4(b));
    assert.strictEqual(prop(b, '_BREVANT_STYLE_MASK'), '263');
    assert.notStrictEqual(Number(prop(b, '_MOTIF_WM_HINTS').split(', ')[2]) & 8, 0);
    if (haveWm) {
      // Titled, closable and miniaturizable, not resizable.
      for (const id of [a, b]) {
        await eventually(() => frameTop(id) === titled && !allows(id, 'RESIZE'), `window ${id} restyled by the window manager`);
        assert.ok(allows(id, 'CLOSE') && allows(id, 'MINIMIZE'), `window ${id}`);
      }
    }
  } finally {
    await w.close();
  }
});

// A raise, what a click on a window does first. Under a window manager `xdotool windowmove --sync` of
// another window then waits for the manager, which has handled the raise before the move.
let moves = 0;
function bringForward(id, syncWith) {
  execFileSync('xdotool', ['windowraise', String(id)]);
  if (haveWm) execFileSync('xdotool', ['windowmove', '--sync', String(syncWith), '30', String(40 + 10 * ++moves)]);
}
// What the application's hide and show do: the window withdrawn, then mapped again.
function hideAndShow(id) {
  execFileSync('xdotool', ['windowunmap', '--sync', String(id)]);
  execFileSync('xdotool', ['windowmap', '--sync', String(id)]);
}
const activeWindow = () => Number(list(xprop(['-root'], '_NET_ACTIVE_WINDOW'))[0]);

test('setupSketchTool puts the sketch window at 23 behind the others at 24, keeps it there, and restores on close', { skip: !haveDisplay }, async () => {
  const stranger = await windows(['Stranger'], 1);  // another process's window, first at the front
  const w = await windows(['Main', 'Sketch Tool', 'Sketch Tool', 'Panel']);
  try {
    const [main, sketch, sketch2, panel] = w.ids;
    const other = stranger.ids[0];
    const ours = [other, ...w.ids];
    await w.command('unmap', panel);  // not visible: gets its level, is not raised
    execFileSync('xdotool', ['windowraise', String(other)]);
    await stackedSo(ours, (order) => order.at(-1) === other, 'the stranger in front');

    m.setupSketchTool(handle4(sketch));
    m.setupSketchTool(handle8(sketch));  // a second handler for the same window
    assert.strictEqual(level(sketch), 23);
    for (const id of [main, sketch2, panel]) assert.strictEqual(level(id), 24, `window ${id}`);
    for (const id of [main, sketch, sketch2, panel]) {
      await eventually(() => netState(id).join() === '_NET_WM_STATE_ABOVE', `window ${id} kept above`);
    }
    assert.strictEqual(prop(other, '_BREVANT_WINDOW_LEVEL'), null);
    assert.deepStrictEqual(netState(other), []);
    // The visible windows of the application in front of the stranger; those at 24 in front of the sketch
    // window, in their former order among themselves.
    const levelOrder = (order) => {
      const pos = (id) => order.indexOf(id);
      return pos(other) < pos(sketch) && pos(sketch) < pos(main) && pos(main) < pos(sketch2);
    };
    assert.ok(levelOrder(stacking(ours)), `right after the call: ${stacking(ours)}`);
    await stackedSo(ours, levelOrder, 'the sketch window behind the others at 24');

    // A click on the sketch window: the others at 24 come back in front of it.
    bringForward(sketch, other);
    await stackedSo(ours, levelOrder, 'the others at 24 in front of the raised sketch window');
    if (haveWm) {
      execFileSync('xdotool', ['windowactivate', '--sync', String(sketch)]);
      assert.strictEqual(activeWindow(), sketch);
      await stackedSo(ours, levelOrder, 'the others at 24 in front of the activated sketch window');
      // Another program's window brought forward stays behind them all.
      bringForward(other, main);
      execFileSync('xdotool', ['windowactivate', '--sync', String(other)]);
      assert.strictEqual(activeWindow(), other);
      await stackedSo(ours, levelOrder, 'the application in front of the activated stranger');
      // Hidden and shown again (the manager forgets a withdrawn window's state): kept above again, in front
      // of the sketch window and of the stranger raised once more.
      hideAndShow(main);
      await eventually(() => netState(main).join() === '_NET_WM_STATE_ABOVE', 'the main window shown again kept above');
      bringForward(other, sketch);
      await stackedSo(ours, (order) => {
        const pos = (id) => order.indexOf(id);
        return pos(other) < pos(sketch) && pos(sketch) < pos(main) && pos(sketch) < pos(sketch2);
      }, 'the main window shown again in front of the sketch window and the stranger');
    }

    assert.strictEqual(await w.command('destroy', sketch), `destroyed ${sketch}`);
    await eventually(() => level(sketch2) === 0, 'the other sketch window back at level 0');
    await eventually(() => netState(sketch2).length === 0, 'the other sketch window no longer kept above');
    assert.strictEqual(level(main), 24);
    assert.strictEqual(level(panel), 24);
    assert.deepStrictEqual(netState(main), ['_NET_WM_STATE_ABOVE']);
    // Raised over the stranger; a window manager keeps the main window (still above) over it, bare X
    // has no layers and the last raised is in front.
    await stackedSo(ours, (order) => {
      const pos = (id) => order.indexOf(id);
      return haveWm ? pos(other) < pos(sketch2) && pos(sketch2) < pos(main) : order.at(-1) === sketch2;
    }, 'the sketch window raised at its level');
    if (haveWm) {
      // Back at level 0, hidden and shown again: not kept above. Looked at once a window at 24 hidden and
      // shown after it is kept above again.
      hideAndShow(sketch2);
      hideAndShow(main);
      await eventually(() => netState(main).join() === '_NET_WM_STATE_ABOVE', 'the main window shown again kept above');
      assert.deepStrictEqual(netState(sketch2), []);
      bringForward(other, main);
      await stackedSo(ours, (order) => {
        const pos = (id) => order.indexOf(id);
        return pos(sketch2) < pos(other) && pos(other) < pos(main);
      }, 'the stranger in front of the sketch window at level 0, behind the main window');
    }
  } finally {
    await w.close();
    await stranger.close();
  }
});
