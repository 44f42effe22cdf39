// A monitor slider's rules: which stored texts are readings, the reading each
// answer gives, its ticks, and when a new reading may move the thumb.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  slider_cache_key, parse_reading, brightness_reading, ddc_reading, reading_after_event, tick_step, may_show, shows_dimming_note,
} from '../assets/ddc-slider-model.js';

test('cached readings: only an object with finite value, max and min is one', () => {
  const cases = [
    [null, null],
    ['not json', null],
    ['7', null],
    ['{"value":5,"max":100}', null],
    ['{"value":"5","max":100,"min":0}', null],
    ['{"value":5,"max":1e999,"min":0}', null],
    ['{"value":5,"max":100,"min":0}', { value: 5, max: 100, min: 0, hw: false }],
    ['{"value":5,"max":80,"min":20,"hw":1,"extra":true}', { value: 5, max: 80, min: 20, hw: true }],
  ];
  for (const [raw, want] of cases) assert.deepEqual(parse_reading(raw), want, String(raw));
  assert.equal(slider_cache_key(3, 16), 'qh.slider.3.16');
});

test('answers: software brightness starts at 20, a DDC control without a maximum reads to 100', () => {
  assert.deepEqual(brightness_reading({ percent: 40, hardware: true }), { value: 40, max: 100, min: 0, hw: true });
  assert.deepEqual(brightness_reading({ percent: 40, hardware: false }), { value: 40, max: 100, min: 20, hw: false });
  assert.deepEqual(ddc_reading({ value: 7, max: 0 }), { value: 7, max: 100, min: 0, hw: true });
  assert.deepEqual(ddc_reading({ value: 7, max: 50 }), { value: 7, max: 50, min: 0, hw: true });
});

test('the brightness event keeps the last scale, or a hardware 0 to 100 before any reading', () => {
  assert.deepEqual(reading_after_event(null, 30), { value: 30, max: 100, min: 0, hw: true });
  assert.deepEqual(reading_after_event({ value: 50, max: 100, min: 20, hw: false }, 30), { value: 30, max: 100, min: 20, hw: false });
});

test('ticks, the hold after a move and the dimming note', () => {
  assert.deepEqual([[0, 100], [20, 100], [0, 4], [0, 15]].map(([min, max]) => tick_step({ min, max })), [10, 8, 1, 2]);
  assert.equal(may_show(5000, -Infinity), true);
  assert.equal(may_show(5000, 4000), false);
  assert.equal(may_show(5001, 4000), true);
  const soft = { hw: false };
  assert.deepEqual(
    [[soft, true, false], [soft, true, true], [soft, false, false], [{ hw: true }, true, false]].map((a) => shows_dimming_note(...a)),
    [true, false, false, false],
  );
});
