// The history charts' arithmetic: windows, buckets, runs, scales, paths and
// statistics.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chart_window, series_values, chart_top, y_of, bucketize, runs, line_path, band_path, step_path, series_stats,
  quiet_speed, fans_quiet_speed, fan_time, gpu_strip,
} from '../assets/chart-math.js';

// Points every 5 s ending at t = 10 000, with the given rpm values.
const series = (key, values, end = 10000) => values.map((v, i) => ({ t: end - (values.length - 1 - i) * 5, [key]: v }));

test('window: the last period before the last point, ending at its t', () => {
  const pts = [{ t: 100 }, { t: 399 }, { t: 400 }, { t: 1000 }];
  assert.deepEqual(chart_window(pts, 10), { end: 1000, span: 600, points: [{ t: 1000 }] });
  assert.deepEqual(chart_window(pts, 10).points.length, 1, 't = end − span itself is outside');
  assert.deepEqual(chart_window([{ t: 401 }, { t: 1000 }], 10).points.map((p) => p.t), [401, 1000]);
  assert.deepEqual(chart_window([], 60), { end: 0, span: 3600, points: [] });
});

test('top: fixed, else the raised maximum, never below the minimum top', () => {
  const cases = [
    // values, options, top
    [[1850, 1200], { min_top: 1000 }, 2100],
    [[2500], { min_top: 1000 }, 3000],
    [[600], { min_top: 1000 }, 1000],
    [[1000], { min_top: 0 }, 1100],
    [[2001], {}, 3000],
    [[150], {}, 170],
    [[201], {}, 300],
    [[12], { min_top: 30 }, 30],
    [[40], { min_top: 30 }, 50],
    [[120], { bottom: 30, top: 100 }, 100],
    [[], { bottom: 30, top: 100 }, 100],
    [[], { min_top: 1000 }, 1000],
    [[], { bottom: 30 }, 31],
    [[null, NaN], {}, 1],
  ];
  for (const [values, options, top] of cases) assert.equal(chart_top(values, options), top, `${values} ${JSON.stringify(options)}`);
});

test('y: clamped to the range and mapped into 2…98', () => {
  assert.equal(y_of(0, 0, 100), 98);
  assert.equal(y_of(100, 0, 100), 2);
  assert.equal(y_of(50, 0, 100), 50);
  assert.equal(y_of(150, 0, 100), 2);
  assert.equal(y_of(10, 30, 100), 98);
});

test('buckets: the window in 60 parts ending at end, with mean, min and max', () => {
  // 10-minute window: 10 s per bucket.
  const pts = [
    { t: 1000, v: 4 }, { t: 995, v: 2 }, // bucket 59 (0 ≤ end − t < 10)
    { t: 990, v: 7 },                    // bucket 58
    { t: 450, v: 1 },                    // end − t = 550 → bucket 4
    { t: 401, v: 9 },                    // 599 → bucket 0
    { t: 400, v: 5 },                    // 600 → outside
    { t: 980, v: null },                 // no value
  ];
  const b = bucketize(pts, 'v', 1000, 600);
  assert.equal(b.length, 60);
  assert.deepEqual(b[59], { mean: 3, min: 2, max: 4 });
  assert.deepEqual(b[58], { mean: 7, min: 7, max: 7 });
  assert.deepEqual(b[4], { mean: 1, min: 1, max: 1 });
  assert.deepEqual(b[0], { mean: 9, min: 9, max: 9 });
  assert.equal(b.filter(Boolean).length, 4);
});

test('runs: consecutive non-empty buckets; gaps break them', () => {
  const at = (...idx) => Array.from({ length: 60 }, (_, i) => (idx.includes(i) ? { mean: 1, min: 1, max: 1 } : null));
  const cases = [
    [at(), []],
    [at(0), [[0, 0]]],
    [at(0, 1, 2, 5, 59), [[0, 2], [5, 5], [59, 59]]],
    [at(57, 58, 59), [[57, 59]]],
  ];
  for (const [buckets, want] of cases) assert.deepEqual(runs(buckets), want);
});

test('paths: mean line, band and fan steps, one decimal', () => {
  const y = (v) => y_of(v, 0, 100);
  const b = Array(60).fill(null);
  b[2] = { mean: 50, min: 40, max: 60 };
  b[3] = { mean: 25, min: 25, max: 30 };
  b[10] = { mean: 100, min: 100, max: 100 };
  assert.equal(line_path(b, [2, 3], y), 'M12.5,50.0L17.5,74.0');
  assert.equal(line_path(b, [10, 10], y), 'M50.0,2.0H55.0', 'a lone bucket is a level stroke across it');
  assert.equal(band_path(b, [2, 3], y), 'M12.5,40.4L17.5,69.2L17.5,74.0L12.5,59.6Z');
  assert.equal(band_path(b, [10, 10], y), null);
  assert.equal(step_path(b, [2, 3], y), 'M10.0,50.0H15.0V74.0H20.0');
  assert.equal(step_path(b, [10, 10], y), 'M50.0,2.0H55.0');
});

test('statistics: mean, 95th percentile by position, maximum', () => {
  assert.equal(series_stats([]), null);
  assert.deepEqual(series_stats([7]), { mean: 7, p95: 7, max: 7 });
  // 20 values 1…20: position ⌊0.95 × 19⌋ = 18 → 19.
  const twenty = Array.from({ length: 20 }, (_, i) => 20 - i);
  assert.deepEqual(series_stats(twenty), { mean: 10.5, p95: 19, max: 20 });
  // 21 values 0…20: position 19.
  assert.equal(series_stats(Array.from({ length: 21 }, (_, i) => i)).p95, 19);
  assert.deepEqual(series_values([{ v: 1 }, { v: null }, {}, { v: 0 }], 'v'), [1, 0], '0 is a value');
});

test('fan: quiet speed and the time spent above it', () => {
  const cases = [
    [{ rpm: 1300, min: 1200, max: 5700 }, 2100],
    [{ rpm: 1300, min: 1000, max: 6000 }, 2000],
    [{ rpm: 0, min: 0, max: 0 }, 0],
    [{ rpm: 1300, min: null, max: 5000 }, null],
    [{ rpm: 1300 }, null],
    [null, null],
  ];
  for (const [fan, want] of cases) assert.equal(quiet_speed(fan), want, JSON.stringify(fan));

  // A snapshot's fans: the first one with both ends of its range counts.
  const snapshots = [
    [[{ rpm: 0, min: null, max: null }, { rpm: 1300, min: 1200, max: 5700 }], 2100],
    [[{ rpm: 0, min: 1000 }, { rpm: 0, max: 6000 }, { rpm: 1300, min: 1000, max: 6000 }], 2000],
    [[{ rpm: 1300, min: 1200, max: 5700 }, { rpm: 1300, min: 1000, max: 6000 }], 2100],
    [[{ rpm: 1300 }, null], null],
    [[], null],
    [null, null],
  ];
  for (const [fans, want] of snapshots) assert.equal(fans_quiet_speed(fans), want, JSON.stringify(fans));

  assert.equal(fan_time([], 2000), null);
  assert.equal(fan_time([1000], null), null);
  // 3 of 4 at or below 2000; one sample above is 5 s → 0 minutes.
  assert.deepEqual(fan_time([1500, 2000, 1999, 2500], 2000), { quiet_pct: 75, loud_minutes: 0 });
  // 24 samples above = 120 s → 2 minutes; 6 of 30 quiet = 20 %.
  assert.deepEqual(fan_time([...Array(24).fill(3000), ...Array(6).fill(1200)], 2100), { quiet_pct: 20, loud_minutes: 2 });
  // 1 of 3 quiet: 33 %.
  assert.equal(fan_time([1, 5000, 5000], 2100).quiet_pct, 33);
});

test('graphics strip: ten one-minute bars of the last 600 s', () => {
  const pts = [
    { t: 300, gpu: 99 },    // older than 600 s before the end: left out
    { t: 401, gpu: 10 },    // bar 0
    { t: 480, gpu: 30 },    // end − t = 520 → bar 1
    { t: 990, gpu: 20 },    // bar 9
    { t: 995, gpu: null },
    { t: 1000, gpu: 40 },   // bar 9
  ];
  const s = gpu_strip(pts);
  assert.equal(s.mean, 25);
  assert.equal(s.peak, 40);
  assert.deepEqual(s.bars[0], { mean: 10, max: 10, empty: false });
  assert.deepEqual(s.bars[1], { mean: 30, max: 30, empty: false });
  assert.deepEqual(s.bars[9], { mean: 30, max: 40, empty: false });
  assert.deepEqual(s.bars[5], { mean: 0, max: null, empty: true });
  const none = gpu_strip(series('cpu', [1, 2]));
  assert.equal(none.mean, null);
  assert.equal(none.peak, null);
  assert.ok(none.bars.every((b) => b.empty));
});
