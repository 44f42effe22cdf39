// The cooling card's decisions: helper badge and buttons, the running notes,
// fan choices that are drawn at once and undone when refused, the fan gauge
// and the chart's marker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  helper_view, status_notes, fan_choices, fan_gauge, is_throttling, marker_temp, helper_status_of, helper_changed,
} from '../assets/cooling-model.js';

test('helper badge, buttons and the block opening by itself', () => {
  const cases = [
    // installed, running, outdated → badge, class, buttons, opens
    [false, false, false, 'Helper not installed', 'badge warm', ['install:Install'], true],
    [true, false, false, 'Helper not responding', 'badge warm', ['install:Refresh', 'remove:Delete'], true],
    [true, true, false, 'Helper running', 'badge keep', ['remove:Delete'], false],
    [true, true, true, 'Helper outdated', 'badge warm', ['install:Refresh', 'remove:Delete'], true],
    [false, true, false, 'Helper running', 'badge keep', ['remove:Delete'], false],
  ];
  for (const [installed, running, outdated, badge, cls, buttons, open] of cases) {
    const v = helper_view({ installed, running, outdated, state: null });
    assert.deepEqual([v.badge, v.cls, v.buttons.map(([k, l]) => `${k}:${l}`), v.open], [badge, cls, buttons, open], JSON.stringify({ installed, running, outdated }));
  }
});

test('running notes: what the helper is doing, and what went wrong, translated', () => {
  const running = (state) => ({ installed: true, running: true, outdated: false, state });
  const texts = (status, mode) => status_notes(status, mode).map((n) => `${n.warn ? '!' : ''}${n.text}`);
  const busy = { load: 72.4, ahead: 3.6, cool_s: 12, driver: 'NAND CH0 temp', applied: true, target: 3000 };
  const cases = [
    [null, 'manual', []],
    [{ installed: false, running: false, outdated: false, state: null }, 'manual', ['Install the helper to control the fans. Without it, they stay under macOS control.']],
    [running(busy), 'curve', [
      'Load 72 % — fans spin up ahead (+4 °C on the curve)',
      'Cooling down after load: speed held for 12 more s',
      'Fans follow the “NAND CH0 temp” sensor — it is closer to its limit than the processor',
    ]],
    [running(busy), 'auto', []],
    [running({ ...busy, ahead: 0.5, cool_s: 0, driver: null }), 'custom', []],
    [running({ error: 'вентиляторов не найдено', applied: false, target: null }), 'manual', ['!no fans found']],
    [running({ applied: false, target: 2500, detail: 'режим 0, цель 1200 вместо 2500' }), 'manual', [
      '!Mac did not accept the fan speed (mode 0, target 1200 instead of 2500). The app retries every 2 s; if that doesn’t help, switch back to “macOS”.',
    ]],
    [running({ applied: false, target: 2500, detail: null }), 'auto', [
      '!Mac did not accept the fan speed. The app retries every 2 s; if that doesn’t help, switch back to “macOS”.',
    ]],
    [running({ applied: false, target: null }), 'manual', []],
  ];
  for (const [status, mode, want] of cases) assert.deepEqual(texts(status, mode), want, JSON.stringify([status?.state, mode]));
});

// A back end whose fan_apply replies the test releases one by one.
function fixture(initial) {
  const sent = [];
  const replies = [];
  const drawn = [];
  const errors = [];
  let accepted = 0;
  const choices = fan_choices(initial, {
    send: (f) => {
      sent.push(f);
      return new Promise((resolve, reject) => replies.push({ resolve, reject }));
    },
    redraw: (f) => drawn.push(`${f.fan_mode}/${f.fan_manual}`),
    fail: (e) => errors.push(e),
    done: () => { accepted += 1; },
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { choices, sent, replies, drawn, errors, settle, accepted: () => accepted };
}

const PREFS = { fan_mode: 'auto', fan_profile: 'balanced', fan_manual: 50, fan_custom: '50:0,90:100', autostart: true };

test('fan choice: drawn at once, the reply becomes the state', async () => {
  const f = fixture(PREFS);
  const run = f.choices.apply({ fan_mode: 'manual' });
  assert.deepEqual(f.drawn, ['manual/50'], 'drawn before any reply');
  await f.settle();
  assert.deepEqual(f.sent, [{ fan_mode: 'manual', fan_profile: 'balanced', fan_manual: 50, fan_custom: '50:0,90:100' }]);
  f.replies[0].resolve({ ...PREFS, fan_mode: 'manual', fan_manual: 55 });
  await run;
  assert.deepEqual(f.drawn, ['manual/50', 'manual/55']);
  assert.equal(f.accepted(), 1);
  assert.deepEqual(f.errors, []);
});

test('fan choice: a refusal puts back what the back end holds', async () => {
  const f = fixture(PREFS);
  const run = f.choices.apply({ fan_mode: 'curve' });
  await f.settle();
  f.replies[0].reject('помощник не запущен');
  await run;
  assert.deepEqual(f.drawn, ['curve/50', 'auto/50']);
  assert.deepEqual(f.errors, ['помощник не запущен']);
  assert.equal(f.choices.fields().fan_mode, 'auto');
  assert.equal(f.accepted(), 0);
});

test('fan choices in a row: sent one after another; the newest stays on screen', async () => {
  // The first is accepted, the second refused: back to the first.
  let f = fixture(PREFS);
  f.choices.apply({ fan_mode: 'manual' });
  const second = f.choices.apply({ fan_manual: 80 });
  await f.settle();
  assert.equal(f.sent.length, 1, 'the second waits for the first reply');
  f.replies[0].resolve({ ...PREFS, fan_mode: 'manual' });
  await f.settle();
  assert.deepEqual(f.drawn, ['manual/50', 'manual/80'], 'the first reply does not undo the newer choice');
  assert.equal(f.sent.length, 2);
  f.replies[1].reject('нет ответа');
  await second;
  assert.deepEqual(f.drawn, ['manual/50', 'manual/80', 'manual/50']);

  // The first is refused while the second is on its way: the second stays.
  f = fixture(PREFS);
  f.choices.apply({ fan_mode: 'manual' });
  const later = f.choices.apply({ fan_manual: 80 });
  await f.settle();
  f.replies[0].reject('нет ответа');
  await f.settle();
  assert.deepEqual(f.drawn, ['manual/50', 'manual/80']);
  f.replies[1].resolve({ ...PREFS, fan_mode: 'manual', fan_manual: 80 });
  await later;
  assert.deepEqual(f.drawn, ['manual/50', 'manual/80', 'manual/80']);
  assert.equal(f.errors.length, 1);
});

test('fan gauge, slowing down and the chart marker', () => {
  const cases = [
    // fan → rpm, percent, range
    [{ rpm: 2000, min: 1000, max: 5000 }, 2000, 25, [1000, 5000]],
    [{ rpm: 1200 }, 1200, 100, null],
    [{ rpm: 3000, min: 1000, max: 900 }, 3000, 100, [1000, 900]],
    [{ rpm: null, min: 1000, max: 5000 }, 0, -25, [1000, 5000]],
    [{ rpm: 3000, min: 1000, max: NaN }, 3000, 100, null],
  ];
  for (const [fan, rpm, percent, range] of cases) {
    const g = fan_gauge(fan);
    assert.deepEqual([g.rpm, g.percent, g.range], [rpm, percent, range], JSON.stringify(fan));
  }
  assert.deepEqual([undefined, {}, { thermal: 1 }, { thermal: 2 }, { thermal: '3' }].map(is_throttling), [false, false, false, true, false]);
  assert.equal(marker_temp(61, { state: { temp: 70 } }), 61);
  assert.equal(marker_temp(null, { state: { temp: 70 } }), 70);
  assert.equal(marker_temp(null, { state: null }), null);
  assert.equal(marker_temp(NaN, null), null);
});

test('helper status: a non-object answer is no helper; only a changed state redraws the helper block', () => {
  const none = { installed: false, running: false, outdated: false, state: null };
  assert.deepEqual([null, 'running', 3].map(helper_status_of), [none, none, none]);
  const running = { installed: true, running: true, outdated: false, state: { temp: 50 } };
  assert.equal(helper_status_of(running), running);
  const cases = [
    [null, none, true],
    [none, { ...none }, false],
    [running, { ...running, state: { temp: 70 } }, false],
    [running, { ...running, running: false }, true],
    [running, { ...running, outdated: true }, true],
    [{ installed: 1, running: 1 }, { installed: true, running: true, outdated: false }, false],
  ];
  for (const [previous, status, want] of cases) assert.equal(helper_changed(previous, status), want, JSON.stringify([previous, status]));
});
