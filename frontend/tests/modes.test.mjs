// The monitor page's mode rules: rates, sizes and the size in force, density, preview geometry, favourites and the mode queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  worked_modes, current_mode, default_group, rates, rate_in_force, sizes_of, native_mode, mode_for, size_in_force, aspect_name, density,
  preview_geometry, parse_favourites, groups_by_ratio, make_mode_queue, fmt_hz, is_current_size, tick_labels,
} from '../assets/modes.js';

let next_id = 1;
const m = (width, height, hz, hidpi = false, extra = {}) => ({
  id: next_id++, width, height, pixel_width: hidpi ? width * 2 : width, pixel_height: hidpi ? height * 2 : height, hidpi, hz, current: false, ...extra,
});

// A 4K monitor: native 3840×2160, HiDPI 1920×1080 and 2560×1440, two rates.
const uhd = [
  m(3840, 2160, 60), m(3840, 2160, 30), m(1920, 1080, 60), m(2560, 1440, 60),
  m(1920, 1080, 60, true, { current: true }), m(1920, 1080, 30, true), m(2560, 1440, 60, true), m(1280, 720, 60, true),
];

test('rates, groups and sizes of a display', () => {
  const cur = current_mode(uhd);
  assert.equal(default_group(cur), 'hidpi');
  assert.equal(default_group({ hidpi: false }), '1x');
  assert.equal(default_group(null), 'hidpi');
  assert.deepEqual(rates(uhd), [60, 30]);
  assert.deepEqual(sizes_of(uhd, true).map((s) => s.key), ['1280x720h', '1920x1080h', '2560x1440h']);
  assert.deepEqual(sizes_of(uhd, false).map((s) => s.key), ['1920x1080', '2560x1440', '3840x2160']);
  assert.equal(native_mode(uhd).width, 3840);
  assert.equal(size_in_force(sizes_of(uhd, true), cur), 1);
});

test('tick labels tell the sizes apart: the width, with the height where a width repeats', () => {
  // A 1080p monitor: two sizes 1280 wide.
  const fhd = [m(1920, 1080, 60), m(1680, 1050, 60), m(1600, 900, 60), m(1280, 1024, 60), m(1280, 720, 60), m(1024, 768, 60), m(800, 600, 60)];
  assert.deepEqual(tick_labels(sizes_of(fhd, false)), ['800', '1024', '1280×720', '1280×1024', '1600', '1680', '1920']);
  assert.deepEqual(tick_labels(sizes_of(uhd, true)), ['1280', '1920', '2560']);
  assert.deepEqual(tick_labels([]), []);
});

test('modes that all report 0 Hz are all used and give the rate 0', () => {
  const zero = [m(1920, 1080, 0, false, { current: true }), m(1280, 720, 0)];
  const worked = worked_modes(zero);
  assert.equal(worked.length, 2);
  assert.deepEqual(rates(worked), [0]);
  assert.equal(rate_in_force(rates(worked), 0, current_mode(zero)), 0);
  // Known rates win over unknown ones.
  assert.equal(worked_modes([m(1, 1, 0), m(2, 2, 60)]).length, 1);
});

test('rate in force: chosen when offered, else current, else highest, else 60', () => {
  assert.equal(rate_in_force([60, 30], 30, { hz: 60 }), 30);
  assert.equal(rate_in_force([60, 30], 144, { hz: 60 }), 60);
  assert.equal(rate_in_force([120, 60], 0, null), 120);
  assert.equal(rate_in_force([], 0, null), 60);
});

test('mode for a size: that rate, else the fastest of that size', () => {
  const list = [m(1920, 1080, 60), m(1920, 1080, 144), m(1920, 1080, 30, true)];
  assert.equal(mode_for(list, { w: 1920, h: 1080, hidpi: false }, 60).hz, 60);
  assert.equal(mode_for(list, { w: 1920, h: 1080, hidpi: false }, 75).hz, 144);
  assert.equal(mode_for(list, { w: 1920, h: 1080, hidpi: true }, 60).hz, 30);
  assert.equal(mode_for(list, { w: 800, h: 600, hidpi: false }, 60), null);
});

test('size in force falls back to the nearest area, first of equals', () => {
  const sizes = sizes_of([m(1280, 800, 60), m(1440, 900, 60), m(1680, 1050, 60)], false);
  assert.equal(size_in_force(sizes, { width: 1500, height: 900 }), 1);
  assert.equal(size_in_force(sizes, null), 0);
  assert.equal(size_in_force([], { width: 1, height: 1 }), 0);
});

test('equal areas keep the order they were met in', () => {
  const list = [m(1600, 900, 60), m(1200, 1200, 60), m(1440, 1000, 60)];
  assert.deepEqual(sizes_of(list, false).map((s) => s.key), ['1600x900', '1200x1200', '1440x1000']);
});

test('density of a HiDPI size against the native width', () => {
  const size = { w: 2560, h: 1440, pw: 5120, ph: 2880, hidpi: true };
  assert.equal(density(size, { width: 2560 }), 200);
  assert.equal(density({ pw: 3840 }, { width: 3840 }), 100);
  assert.equal(density(size, null), null);
});

test('the size in force: same logical size and the same HiDPI flag, and none without a mode in force', () => {
  const cur = m(1440, 900, 60, true);
  const cases = [
    [{ w: 1440, h: 900, hidpi: true }, cur, true],
    [{ w: 1440, h: 900, hidpi: false }, cur, false],
    [{ w: 1440, h: 960, hidpi: true }, cur, false],
    [{ w: 1920, h: 1080, hidpi: false }, m(1920, 1080, 60), true],
    [{ w: 1920, h: 1080, hidpi: false }, null, false],
  ];
  for (const [size, current, want] of cases) assert.equal(is_current_size(size, current), want, JSON.stringify(size));
});

test('aspect names', () => {
  const cases = [[1920, 1080, '16:9'], [1366, 768, '16:9'], [1440, 900, '16:10'], [1024, 768, '4:3'], [2520, 1080, '21:9'], [2560, 1080, '64:27'],
    [5120, 1440, '32:9'], [1280, 1024, '5:4'], [3000, 2000, '3:2'], [1000, 1000, '1:1'], [1920, 1200, '16:10'], [2000, 700, '20:7']];
  for (const [w, h, want] of cases) assert.equal(aspect_name(w, h), want, `${w}x${h}`);
});

test('preview geometry', () => {
  const g = preview_geometry(1024, 640);
  assert.equal(g.win_w, 94);
  assert.equal(g.win_h, 84);
  assert.ok(Math.abs(g.menu - 3.90625) < 1e-9);
  assert.ok(Math.abs(g.win_top - (3.90625 + (100 - 3.90625 - 84) / 2)) < 1e-9);
  assert.equal(preview_geometry(2048, 1280).win_w, 50);
});

test('favourites read only as an array of texts', () => {
  assert.deepEqual(parse_favourites('["1920x1080h","2560x1440"]'), ['1920x1080h', '2560x1440']);
  for (const bad of [null, '', '{"a":1}', '[1,2]', 'nope', '"x"']) assert.deepEqual(parse_favourites(bad), [], String(bad));
});

test('all modes grouped by ratio, largest first', () => {
  const sizes = sizes_of([m(1280, 720, 60), m(1440, 900, 60), m(1920, 1080, 60), m(1680, 1050, 60)], false);
  assert.deepEqual(groups_by_ratio(sizes).map((g) => [g.ratio, g.sizes.map((s) => s.key)]), [
    ['16:9', ['1920x1080', '1280x720']],
    ['16:10', ['1680x1050', '1440x900']],
  ]);
});

test('rates are shown plainly or to two decimals', () => {
  assert.equal(fmt_hz(60), '60');
  assert.equal(fmt_hz(59.940059), '59.94');
  assert.equal(fmt_hz(null), '—');
});

// ---- the mode queue ----

function harness(outcomes = {}) {
  const log = [];
  const waiting = [];
  const queue = make_mode_queue({
    set_mode: (display, mode) => {
      log.push(`set ${display}:${mode}`);
      return new Promise((resolve, reject) => waiting.push(() => (outcomes[mode] ? reject(outcomes[mode]) : resolve(null))));
    },
    banner: () => log.push('banner'),
    fail: (e) => log.push(`toast ${e}`),
    reload: () => log.push('reload'),
  });
  // Answers the request on its way and lets the worker go on.
  const answer = async () => {
    waiting.shift()();
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { queue, log, answer };
}

test('requests made while one is on its way collapse into the latest', async () => {
  const { queue, log, answer } = harness();
  queue.request(1, 10);
  queue.request(1, 11);
  queue.request(1, 12);
  assert.ok(queue.busy);
  await answer();
  await answer();
  assert.deepEqual(log, ['set 1:10', 'set 1:12', 'banner', 'reload']);
  assert.ok(!queue.busy);
});

test('a failure drops what is pending and shows the error without a banner', async () => {
  const { queue, log, answer } = harness({ 10: 'CoreGraphics error 1001' });
  queue.request(1, 10);
  queue.request(1, 11);
  await answer();
  assert.deepEqual(log, ['set 1:10', 'toast CoreGraphics error 1001', 'reload']);
});

test('a failure after an earlier switch went through still offers to keep that change', async () => {
  const { queue, log, answer } = harness({ 12: 'current mode unknown' });
  queue.request(1, 10);
  queue.request(1, 12);
  await answer();
  await answer();
  assert.deepEqual(log, ['set 1:10', 'set 1:12', 'toast current mode unknown', 'banner', 'reload']);
});

test('a new run after the queue went idle starts fresh', async () => {
  const { queue, log, answer } = harness({ 20: 'boom' });
  queue.request(1, 10);
  await answer();
  queue.request(1, 20);
  await answer();
  assert.deepEqual(log, ['set 1:10', 'banner', 'reload', 'set 1:20', 'toast boom', 'reload']);
});
