// The quick panel's logic: sections, keep-awake subtitle, volume coalescing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parse_quick_sections } from '../assets/theme.js';
import { awake_subtitle, volume_control, panel_signature, hold_tracker } from '../assets/quick-model.js';

test('quick sections: only a stored false hides one', () => {
  const all = { displays: true, volume: true, night: true, awake: true, theme: true };
  assert.deepEqual(parse_quick_sections(null), all);
  assert.deepEqual(parse_quick_sections('{oops'), all);
  assert.deepEqual(parse_quick_sections('[false]'), all);
  assert.deepEqual(parse_quick_sections('{"volume":false,"night":0,"awake":null,"theme":"no"}'), { ...all, volume: false });
});

test('keep-awake subtitle', () => {
  const until = new Date(2026, 11, 12, 9, 5).getTime() / 1000;
  assert.equal(awake_subtitle({ on: false, display: true, until }), 'Mac and display');
  assert.equal(awake_subtitle({ on: true, display: false, until: 0 }), 'Mac only');
  assert.equal(awake_subtitle({ on: true, display: true, until }), 'Mac and display · until 09:05');
});

// A back end whose replies the test releases one by one.
function fixture(initial) {
  const sent = [];
  const replies = [];
  const views = [];
  const errors = [];
  const control = volume_control(initial, {
    send: (pct, muted) => {
      sent.push([pct, muted]);
      return new Promise((resolve, reject) => replies.push({ resolve, reject }));
    },
    redraw: (v) => views.push(v),
    fail: (e) => errors.push(e),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { control, sent, replies, views, errors, settle };
}

test('volume: a quick drag sends the first value at once, then only the newest after each reply', async () => {
  const f = fixture({ pct: 30, muted: true });
  for (const pct of [31, 32, 33, 34]) f.control.input(pct);
  await f.settle();
  assert.deepEqual(f.sent, [[31, false]], 'one request in flight, and moving unmutes');
  assert.equal(f.views.at(-1).pct, 34, 'the slider stays where the user is');
  f.control.update({ pct: 80, muted: false });
  assert.equal(f.views.at(-1).pct, 34, 'an event does not move the row while a request is in flight');
  f.replies[0].resolve({ pct: 31, muted: false });
  await f.settle();
  assert.deepEqual(f.sent, [[31, false], [34, false]]);
  f.replies[1].resolve({ pct: 34, muted: false });
  await f.settle();
  assert.equal(f.sent.length, 2);
  assert.deepEqual(f.views.at(-1), { pct: 34, muted: false });
  f.control.update({ pct: 80, muted: true });
  assert.deepEqual(f.views.at(-1), { pct: 80, muted: true }, 'idle: the event moves the row');
});

test('volume: a failed request is reported and the next value still goes out', async () => {
  const f = fixture({ pct: 50, muted: false });
  f.control.input(60);
  f.control.input(61);
  await f.settle();
  f.replies[0].reject('no output device');
  await f.settle();
  assert.deepEqual(f.errors, ['no output device']);
  assert.deepEqual(f.sent, [[60, false], [61, false]]);
  f.replies[1].resolve(null);
  await f.settle();
  assert.deepEqual(f.views.at(-1), { pct: 50, muted: false }, 'a null reply keeps the last known state');
});

test('volume: the mute button flips the state', async () => {
  const f = fixture({ pct: 40, muted: false });
  const done = f.control.toggle_mute();
  await f.settle();
  assert.deepEqual(f.sent, [[40, true]]);
  f.replies[0].resolve({ pct: 40, muted: true });
  await done;
  assert.deepEqual(f.views.at(-1), { pct: 40, muted: true });
});

test('panel signature: a rebuild keeps the controls unless what they show changed', () => {
  const studio = { id: 2, name: 'Studio', builtin: false, virtual_display: false, current: { id: 7 } };
  const panel = { id: 1, name: 'Panel', builtin: true, virtual_display: false, current: { id: 1 } };
  const base = {
    sections: { displays: true, volume: true, night: true, awake: true, theme: true },
    theme: 'system',
    displays: [panel, studio],
    volume: { pct: 20, muted: false },
    night: { on: false, strength: 0.5 },
    awake: { on: true, display: false, until: 1800000000 },
  };
  const same = panel_signature(base);
  const keeps = [
    ['another volume level', { volume: { pct: 80, muted: true } }],
    ['another mode on a monitor', { displays: [panel, { ...studio, current: { id: 8 } }] }],
    ['the built-in panel renamed', { displays: [{ ...panel, name: 'Laptop' }, studio] }],
    ['another Night Shift strength', { night: { on: false, strength: 0.9 } }],
  ];
  for (const [what, change] of keeps) assert.equal(panel_signature({ ...base, ...change }), same, what);
  const rebuilds = [
    ['a new external monitor', { displays: [panel, studio, { ...studio, id: 3 }] }],
    ['a monitor renamed', { displays: [panel, { ...studio, name: 'Desk' }] }],
    ['the display list failed', { displays: null }],
    ['no volume any more', { volume: null }],
    ['warm light switched on elsewhere', { night: { on: true, strength: 0.5 } }],
    ['keep-awake ends later', { awake: { on: true, display: false, until: 1800000600 } }],
    ['another theme', { theme: 'dark' }],
    ['a section switched off', { sections: { ...base.sections, theme: false } }],
  ];
  for (const [what, change] of rebuilds) assert.notEqual(panel_signature({ ...base, ...change }), same, what);
});

test('hold tracker: a pointer pressed in the panel holds until it goes up anywhere', async () => {
  const root = new EventTarget();
  const win = new EventTarget();
  const holding = hold_tracker(root, win);
  assert.equal(holding.held(), false);
  await holding.released();
  root.dispatchEvent(new Event('pointerdown'));
  win.dispatchEvent(new Event('pointerdown'));
  assert.equal(holding.held(), true);
  let let_go = false;
  const waiting = holding.released().then(() => {
    let_go = true;
  });
  await Promise.resolve();
  assert.equal(let_go, false);
  win.dispatchEvent(new Event('pointerup'));
  await waiting;
  assert.equal(holding.held(), false);
  for (const end of ['pointercancel', 'blur']) {
    root.dispatchEvent(new Event('pointerdown'));
    win.dispatchEvent(new Event(end));
    assert.equal(holding.held(), false, end);
  }
});
