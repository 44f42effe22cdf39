// The custom fan curve: text, rules and the edits of the chart and editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  parse_curve, write_curve, curve_error, constrain, drag, insert_at, remove_at, append_point, hit, x_of, y_of, temp_at,
  share_at, curve_line, PROFILE_CURVES,
} from '../assets/curve.js';

const P = (text) => parse_curve(text);
const COUNT = 'Нужно от 2 до 8 точек.';
const RANGE = 'Температура 20–110 °C, доля 0–100 %.';
const ORDER = 'Температура должна расти, а обороты — не падать.';

test('text: pairs of two finite numbers are kept, the rest dropped; written back the same way', () => {
  const cases = [
    ['50:0,65:25,75:55,85:100', [[50, 0], [65, 25], [75, 55], [85, 100]]],
    [' 50 : 0 ,60:10', [[50, 0], [60, 10]]],
    ['50:0,oops,60,70:x,80:1:2,90:,:5,95:100', [[50, 0], [95, 100]]],
    ['55.5:12', [[55.5, 12]]],
    ['', []],
    [null, []],
  ];
  for (const [text, want] of cases) assert.deepEqual(parse_curve(text), want.map(([t, s]) => ({ t, s })), String(text));
  assert.equal(write_curve(P('50:0,65:25')), '50:0,65:25');
  assert.equal(write_curve([]), '');
});

test('rules: checked in order, first failure wins', () => {
  const many = Array.from({ length: 9 }, (_, i) => `${30 + i * 5}:${i * 10}`).join(',');
  const cases = [
    ['50:0,65:25,75:55,85:100', null],
    ['20:0,110:100', null],
    ['50:0,50:10', ORDER],
    ['50:20,60:10', ORDER],
    ['60:0,50:10', ORDER],
    ['50:0,60:0', null],
    ['50:0', COUNT],
    ['', COUNT],
    [many, COUNT],
    ['19:0,60:10', RANGE],
    ['50:0,111:10', RANGE],
    ['50:0,60:101', RANGE],
    ['50:-5,60:10', RANGE],
    ['50.5:0,60:10', RANGE],
    ['50:0,40:200', RANGE],  // range before order
    ['50:0,40:10,30:20,20:30,25:40,26:50,27:60,28:70,29:80', COUNT],  // count before everything
  ];
  for (const [text, want] of cases) assert.equal(curve_error(P(text)), want, text);
  for (const p of PROFILE_CURVES) assert.equal(curve_error(P(p.curve)), null, p.id);
});

test('scales: chart units and back', () => {
  assert.equal(x_of(20), 0);
  assert.equal(x_of(110), 300);
  assert.equal(x_of(65), 150);
  assert.equal(x_of(5), 0, 'clamped');
  assert.equal(y_of(0), 110);
  assert.equal(y_of(100), 10);
  assert.equal(y_of(130), 10, 'clamped');
  assert.equal(temp_at(150), 65);
  assert.equal(share_at(60), 50);
  assert.deepEqual(curve_line(P('50:0,80:60')), [[0, 110], [100, 110], [100, 110], [200, 50], [300, 50]]);
  assert.deepEqual(curve_line([]), []);
});

test('drag: a whole degree between the neighbours, a share in fives between theirs', () => {
  const pts = P('40:0,60:30,80:70');
  const cases = [
    // point, wanted t, s → result
    [1, 30, 90, { t: 41, s: 70 }],
    [1, 95, -20, { t: 79, s: 0 }],
    [1, 63.4, 42.4, { t: 63, s: 40 }],
    [1, 63.6, 42.6, { t: 64, s: 45 }],
    [0, 5, 50, { t: 20, s: 30 }],
    [0, 59.9, 0, { t: 59, s: 0 }],
    [2, 200, 200, { t: 110, s: 100 }],
    [2, 10, 10, { t: 61, s: 30 }],
  ];
  for (const [i, t, s, want] of cases) {
    assert.deepEqual(constrain(pts, i, t, s), want, `point ${i} to ${t}, ${s}`);
    const moved = drag(pts, i, t, s);
    assert.deepEqual(moved[i], want);
    assert.equal(moved.length, 3);
  }
  assert.deepEqual(pts, P('40:0,60:30,80:70'), 'the original list is left alone');
});

test('insert: between its neighbours, constrained; not on a taken degree nor past 8 points', () => {
  const pts = P('60:10,70:50');
  assert.deepEqual(insert_at(pts, 65.2, 33), P('60:10,65:35,70:50'));
  assert.deepEqual(insert_at(pts, 64.6, 80), P('60:10,65:50,70:50'), 'share kept under the next point');
  assert.deepEqual(insert_at(pts, 50, 40), P('50:10,60:10,70:50'), 'before the first: share kept up to the next point');
  assert.deepEqual(insert_at(pts, 90, 20), P('60:10,70:50,90:50'), 'after the last');
  assert.equal(insert_at(pts, 60.3, 20), null, 'a point already at 60 °C');
  const full = P('30:0,40:10,50:20,60:30,70:40,80:50,90:60,100:70');
  assert.equal(insert_at(full, 45, 15), null);
  assert.deepEqual(insert_at([], 55, 12), [{ t: 55, s: 10 }]);
});

test('remove: only while more than two points remain', () => {
  assert.deepEqual(remove_at(P('40:0,60:30,80:70'), 1), P('40:0,80:70'));
  assert.equal(remove_at(P('40:0,80:70'), 0), null);
  assert.equal(remove_at(P('40:0,60:30,80:70'), 3), null);
});

test('append: 5 °C and 10 % above the last, capped; 50 °C at 0 % on an empty curve', () => {
  const cases = [
    ['', [50, 0]],
    ['50:0,60:20', [65, 30]],
    ['50:0,108:95', [110, 100]],
  ];
  for (const [text, [t, s]] of cases) assert.deepEqual(append_point(P(text)).at(-1), { t, s }, text);
  assert.equal(append_point(P('30:0,40:10,50:20,60:30,70:40,80:50,90:60,100:70')), null);
});

test('hit: the nearest dot within 8 units', () => {
  const pts = P('40:0,42:0,80:70');
  // Dots at x 66.7 and 73.3, y 110; 80 °C at (200, 40).
  assert.equal(hit(pts, 68, 110), 0);
  assert.equal(hit(pts, 72, 110), 1);
  assert.equal(hit(pts, 200, 47.9), 2);
  assert.equal(hit(pts, 200, 48.5), -1);
  assert.equal(hit([], 0, 0), -1);
});
