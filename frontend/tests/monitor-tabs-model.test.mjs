// The tool tabs' rules: the schedule, times of day, profile summaries,
// confirm-twice for profiles that switch the input, and the two delayed
// senders on a hand-driven clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  add_point, remove_point, sort_points, hhmm, minute_of, MAX_POINTS, profile_summary, switches_input, auto_saver, night_editor,
  auto_status_text, preset_name,
} from '../assets/monitor-tabs-model.js';

// Timers that run only when the test says so.
function clock() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout: (fn, ms) => { due.set(next, [now + ms, fn]); return next++; },
    clearTimeout: (id) => due.delete(id),
    advance(ms) {
      now += ms;
      for (;;) {
        const ready = [...due].filter(([, [at]]) => at <= now).sort((a, b) => a[1][0] - b[1][0]);
        if (!ready.length) return;
        const [id, [, fn]] = ready[0];
        due.delete(id);
        fn();
      }
    },
    waiting: () => due.size,
  };
}
const settle = () => new Promise((r) => setImmediate(r));
const deferred = () => {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
};
const pts = (...minutes) => minutes.map((minute) => ({ minute, percent: 50 }));

test('schedule: a new point an hour after the last, midnight past the day, none beyond 24', () => {
  const cases = [
    [[], 60],
    [pts(420, 600), 660],
    [pts(1410), 0],
    [pts(1380), 0],
    [pts(1379), 1439],
    [pts(1200, 30), 1260],
  ];
  for (const [points, want] of cases) {
    assert.equal(add_point(points), true);
    assert.ok(points.some((p) => p.minute === want && p.percent === 70), `${want} in ${JSON.stringify(points)}`);
    assert.deepEqual(points.map((p) => p.minute), points.map((p) => p.minute).sort((a, b) => a - b), 'kept in order');
  }
  const full = pts(...Array.from({ length: MAX_POINTS }, (_, i) => i * 60));
  assert.equal(add_point(full), false);
  assert.equal(full.length, 24);
});

test('schedule: the last point cannot be removed; sorting is by minute', () => {
  const one = pts(600);
  assert.equal(remove_point(one, one[0]), false);
  assert.equal(one.length, 1);
  const two = pts(600, 60);
  assert.equal(remove_point(two, two[0]), true);
  assert.deepEqual(two, pts(60));
  assert.equal(remove_point(two, { minute: 60, percent: 50 }), false, 'only a point of the list');
  assert.deepEqual(sort_points(pts(900, 60, 420)).map((p) => p.minute), [60, 420, 900]);
});

test('times of day as HH:MM and back', () => {
  for (const [m, text] of [[0, '00:00'], [65, '01:05'], [1439, '23:59'], [1440, '23:59'], [-5, '00:00']]) assert.equal(hhmm(m), text);
  for (const [text, m] of [['07:30', 450], ['7', 420], [':15', 15], ['', 0], ['23:59', 1439], ['25:00', 1439], ['ab:cd', 0]]) assert.equal(minute_of(text), m, text);
});

test('profile summary and names', () => {
  const name = (v) => (v === 17 ? 'HDMI 1' : `code ${v}`);
  const cases = [
    [{ mode: { width: 2560, height: 1440, hidpi: true, hz: 60 } }, '2560×1440 HiDPI · 60 Hz'],
    [{ mode: { width: 1920, height: 1080, hidpi: false, hz: 50 }, brightness: 0, input: 17, preset: 5 }, '1920×1080 · 50 Hz · brightness 0% · HDMI 1 · 6500 K'],
    [{ mode: null, preset: 3, scene: { night: true, strength: 0.426, theme: 'dark' } }, 'colour 3 · warm light 43% · dark theme'],
    [{ scene: { night: false, strength: 0.9, theme: 'odd' } }, 'no warm light · system theme'],
  ];
  for (const [p, want] of cases) assert.equal(profile_summary(p, name), want);
  assert.equal(preset_name(11), 'User');
});

test('apply asks twice only for a profile that switches the input', async () => {
  const { confirm_twice } = await import('./fake-dom.mjs').then((m) => m.with_fake_dom(() => import('../assets/main-widgets.js')));
  const { button, click } = (await import('./fake-dom.mjs')).fake_button('Apply');
  for (const [profile, clicks_to_apply] of [[{ input: 17 }, 2], [{ input: 0 }, 2], [{ input: null }, 1], [{}, 1]]) {
    let applied = 0;
    const b = button();
    confirm_twice(b, () => applied++, () => switches_input(profile));
    for (let i = 1; i < clicks_to_apply; i++) {
      click(b);
      assert.equal(applied, 0, JSON.stringify(profile));
      assert.equal(b.text(), 'Sure? Click again');
    }
    click(b);
    assert.equal(applied, 1, JSON.stringify(profile));
    assert.equal(b.text(), 'Apply');
  }
});

test('automatic brightness: edits made while a save is on its way are not lost', async () => {
  const c = clock();
  const status = { config: { enabled: true, source: 'schedule', points: pts(60) }, target: null, sync_available: true };
  const config = status.config;
  const sent = [];
  const replies = [];
  let shown = 0;
  const saver = auto_saver(status, {
    send: (cfg) => { sent.push(JSON.parse(JSON.stringify(cfg))); const d = deferred(); replies.push(d); return d.promise; },
    shown: () => shown++,
    failed: () => assert.fail('no failure'),
    timers: c,
  });
  saver.changed();
  c.advance(299);
  saver.changed();
  c.advance(299);
  assert.equal(sent.length, 0, 'each change restarts the 300 ms');
  c.advance(1);
  assert.equal(sent.length, 1);

  config.points[0].percent = 80; // edited while the save is in flight
  saver.changed();
  // The reply holds the config as it was sent.
  replies[0].resolve({ config: { enabled: true, source: 'schedule', points: pts(60) }, target: 55, sync_available: false });
  await settle();
  assert.equal(status.config, config, 'the rows keep editing the same object');
  assert.equal(config.points[0].percent, 80);
  assert.deepEqual([status.target, status.sync_available, shown], [55, false, 1]);
  c.advance(300);
  assert.equal(sent[1].points[0].percent, 80, 'the newer edit goes out');
  assert.equal(auto_status_text(status), 'Now: 55%');
  assert.equal(auto_status_text({ config: { enabled: true }, target: null }), 'Will apply within a couple of seconds');
  assert.equal(auto_status_text({ config: { enabled: false }, target: 10 }), 'Off');
});

test('warm light: a drag sends one patch 40 ms after it stops; the switch joins a pending strength', async () => {
  const c = clock();
  const local = { on: false, strength: 0.5, mode: 0 };
  const patches = [];
  const replies = [];
  const shown = [];
  const ed = night_editor(local, {
    patch: (p) => { patches.push(p); const d = deferred(); replies.push(d); return d.promise; },
    replied: (s) => shown.push({ ...s }),
    failed: () => {},
    timers: c,
  });
  for (const v of [0.6, 0.7, 0.8]) { ed.change({ strength: v }, 40); c.advance(20); }
  assert.equal(patches.length, 0);
  c.advance(20);
  assert.deepEqual(patches, [{ strength: 0.8 }]);

  ed.change({ strength: 0.9 }, 40);
  ed.change({ on: true });
  c.advance(0);
  assert.deepEqual(patches[1], { strength: 0.9, on: true }, 'one patch with both fields');

  ed.change({ strength: 0.3 }, 40); // still pending when the first reply comes
  replies[0].resolve({ on: false, strength: 0.8, mode: 0, from: 1, to: 2 });
  await settle();
  assert.deepEqual(shown[0], { on: false, strength: 0.3, mode: 0, from: 1, to: 2 }, 'pending fields laid over the reply');
  assert.equal(ed.idle(), false);
  c.advance(40);
  replies[1].resolve({ on: true, strength: 0.9, mode: 0 });
  replies[2].resolve({ on: true, strength: 0.3, mode: 0 });
  await settle();
  assert.equal(ed.idle(), true);
  assert.deepEqual(local, { on: true, strength: 0.3, mode: 0 });
});
