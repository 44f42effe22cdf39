// The system page's figures: formats, classes, core groups and battery lines
// (texts in English, the language node resolves to).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pct, pct_spaced, celsius, gb, duration, chart_value, temp_class, hottest, hottest_title, pressure, core_layout, row_loads,
  proc_short_name, battery_source, battery_charge_note, battery_temp,
} from '../assets/system-model.js';

test('formats: loads, temperatures, gigabytes, durations, chart values; 0 is a value', () => {
  const cases = [
    [pct(41.6), '42%'], [pct(0), '0%'], [pct(null), '—'],
    [pct_spaced(7.4), '7 %'], [pct_spaced(0), '0 %'],
    [celsius(61.5), '62 °C'], [celsius(61.55, 1), '61.5 °C'], [celsius(0), '0 °C'], [celsius(undefined), '—'],
    [gb(2 ** 30 * 1.25), '1.3'], [gb(0), '0.0'],
    [duration(45), '45 min'], [duration(60), '1 h 0 min'], [duration(125), '2 h 5 min'], [duration(0), '0 min'],
    [chart_value(41.6, '%'), '42%'], [chart_value(61, '°C'), '61°C'], [chart_value(2100, 'RPM'), '2100 RPM'],
    [chart_value(0, 'W'), '0 W'], [chart_value(null, 'W'), '—'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('temperature classes: with a limit, and the defaults without one', () => {
  const cases = [
    [84.9, [85, 105], ''], [85, [85, 105], ''], [85.1, [85, 105], 'warm'], [105, [85, 105], 'hot'],
    [79.9, null, ''], [80.5, null, 'warm'], [95, null, 'hot'], [null, null, ''],
  ];
  for (const [c, limit, want] of cases) assert.equal(temp_class(c, limit), want, `${c} ${limit}`);
  assert.equal(temp_class(81, null, [80, 95]), 'warm');
});

test('hottest sensor of a group and its title', () => {
  const temps = [
    { name: 'PMU tdie1', celsius: 61, group: 'cpu', limit: [85, 105] },
    { name: 'PMU tdie5', celsius: 72, group: 'cpu', limit: [85, 105] },
    { name: 'NAND', celsius: 90, group: 'ssd', limit: null },
  ];
  assert.equal(hottest(temps, 'cpu').name, 'PMU tdie5');
  assert.equal(hottest(temps, 'battery'), null);
  assert.equal(hottest(null, 'cpu'), null);
  assert.equal(hottest_title(temps[1]), 'Hottest core sensor: PMU tdie5 · normal up to 85 °C, limit 105');
  assert.equal(hottest_title({ name: 0, celsius: 50 }), 'Hottest core sensor: 0', 'a name of 0 is kept');
});

test('memory pressure levels', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 9].map((l) => pressure(l).cls), ['keep', 'keep', 'warm', 'warm', 'hot', 'hot']);
  assert.equal(pressure(4).label, 'critical');
});

test('core layout: named groups, or one group of all cores', () => {
  const cores = (n) => Array(n).fill(10);
  const mixed = core_layout(cores(8), [{ name: 'Efficiency', count: 2 }, { name: 'Performance', count: 6 }]);
  assert.equal(mixed.cols, 6);
  assert.deepEqual(mixed.rows.map((r) => [r.label, r.word, r.letter, r.fast]), [
    ['Efficiency', 'efficiency', 'E', false],
    ['Performance', 'performance', 'P', true],
  ]);

  const cases = [
    // groups that do not add up, none, or malformed: one unnamed group
    [cores(8), [{ name: 'Performance', count: 6 }]],
    [cores(8), []],
    [cores(8), null],
    [cores(8), [{ name: 'Performance', count: '8' }]],
  ];
  for (const [c, groups] of cases) {
    const one = core_layout(c, groups);
    assert.deepEqual(one.rows.map((r) => [r.label, r.count, r.letter, r.fast]), [['Cores', 8, '', false]], JSON.stringify(groups));
    assert.equal(one.cols, 8);
  }
  assert.equal(core_layout(cores(10), [{ name: 'Performance', count: 10 }]).cols, 8);
  const odd = core_layout(cores(3), [{ name: 'Turbo', count: 1 }, { name: 'Super', count: 2 }]);
  assert.deepEqual(odd.rows.map((r) => [r.label, r.word, r.letter]), [['Turbo', 'Turbo', 'T'], ['Super', 'super', 'S']]);
  assert.notEqual(mixed.key, core_layout(cores(8), null).key, 'a new grouping rebuilds the rows');
});

test('row loads: mean of the group and its share of the total', () => {
  const rows = [{ count: 2 }, { count: 2 }];
  assert.deepEqual(row_loads([10, 30, 100, null], rows), [{ mean: 20, share: 10 }, { mean: 50, share: 25 }]);
});

test('process names: the last path component', () => {
  const cases = [['/usr/bin/cc1plus', 'cc1plus'], ['C:\\bin\\tool.exe', 'tool.exe'], ['kernel_task', 'kernel_task'], ['dir/', 'dir/'], [0, '0']];
  for (const [name, want] of cases) assert.equal(proc_short_name(name), want);
});

test('battery: source line, charge note and temperature', () => {
  const b = (x) => ({ charging: false, external: false, minutes: null, adapter_w: null, battery_w: 0, ...x });
  const cases = [
    [b({ external: true, adapter_w: 67, charging: true, battery_w: 17.72 }), 'Adapter 67 W · 17.7 W into the battery', 'charging, full in 1 h 34 min', { minutes: 94 }],
    [b({ external: true, charging: true, battery_w: -3 }), 'On power · 3.0 W into the battery', 'charging', {}],
    [b({ external: true, adapter_w: 0 }), 'Adapter 0 W', 'not charging', {}],
    [b({ battery_w: -8.25 }), 'On battery · drawing 8.3 W', '25 min left', { minutes: 25 }],
    [b({ battery_w: -8 }), 'On battery · drawing 8.0 W', '', {}],
    [b({ minutes: 0 }), 'On battery · drawing 0.0 W', '0 min left', { minutes: 0 }],
  ];
  for (const [battery, source, note, extra] of cases) {
    const x = { ...battery, ...extra };
    assert.equal(battery_source(x), source);
    assert.equal(battery_charge_note(x), note);
  }
  assert.deepEqual([30, 35, 44.9, 45].map((c) => battery_temp(c).cls), ['', 'warm', 'warm', 'hot']);
});
