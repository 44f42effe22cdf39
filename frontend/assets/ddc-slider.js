// A monitor's slider: brightness or another DDC control, shown at once from
// the last reading kept in storage, read again when the page gets focus, and
// following the "brightness" event. Built in blocks: the range input, the
// row around it, the reading and the writer, each returning how to update
// it. The rules are in ddc-slider-model.js.

import { api, listen, on_reconnect } from './commands.js';
import { DDC } from './api.js';
import { element } from './dom.js';
import { translate as t, translate_error } from './i18n.js';
import { retry_once } from './poll.js';
import { store_get, store_set, store_remove, ticks_on } from './storage.js';
import { error_text, show_error } from './toast.js';
import { fill, ticks } from './widgets.js';
import {
  slider_cache_key, parse_reading, brightness_reading, ddc_reading, reading_after_event, tick_step, may_show, shows_dimming_note,
} from './ddc-slider-model.js';

// One hook on the "brightness" event and on window focus serves every
// slider of the page; focus is passed on as display -1 (read again).
const bright_listeners = new Set();
let bright_hooked = false;

function hook_brightness() {
  if (bright_hooked) return;
  bright_hooked = true;
  listen('brightness', ({ payload }) => {
    if (!payload) return;
    for (const cb of Array.from(bright_listeners)) cb(Number(payload.display), Number(payload.percent));
  });
  const read_again = () => {
    for (const cb of Array.from(bright_listeners)) cb(-1);
  };
  window.addEventListener('focus', read_again);
  on_reconnect(read_again);
}

// The range input with its ticks (a brightness slider moves by 1 and shows
// ten ticks; another control steps by its ticks when ticks are on).
function slider_control(label, brightness) {
  const with_ticks = ticks_on();
  const input = element('input', { type: 'range', min: '0', max: '100', value: '0', disabled: '', 'aria-label': label });
  input.step = with_ticks && !brightness ? '10' : '1';
  if (brightness) input.dataset.tick = '10';
  const marks = ticks(input);
  if (!with_ticks) marks.wrap.querySelector('.ticks')?.remove();
  const show = (r) => {
    input.min = String(r.min);
    input.max = String(r.max);
    const step = tick_step(r);
    if (brightness) input.dataset.tick = String(step);
    else if (with_ticks) input.step = String(step);
    input.value = String(r.value);
    input.disabled = false;
    fill(input);
    marks.redraw();
  };
  return { wrap: marks.wrap, input, show };
}

// The row: label, control, value and note. A quiet row may vanish when its
// monitor does not answer: it appears only once there is a reading, so the
// rows below do not jump on every build.
function slider_row(label, control, brightness, quiet) {
  const val = element('span', { class: 'mono slider-val' });
  const note = element('small', { class: 'muted slider-note' });
  const el = element('div', { class: 'row slider-row pending' }, element('span', { class: 'slider-label' }, label), control.wrap, val, note);
  if (quiet) el.hidden = true;

  const show = (r) => {
    control.show(r);
    val.textContent = String(r.value);
    el.classList.remove('pending', 'failed');
    el.hidden = false;
    note.textContent = shows_dimming_note(r, brightness, quiet) ? t('DDC недоступен — программное затемнение') : '';
  };
  // A stale cached value must not stay movable once the read failed. The
  // failure takes the dead slider's place in the row, so the rows below stay
  // where they were while the answer was awaited.
  const fail = (e) => {
    control.input.disabled = true;
    el.classList.remove('pending');
    if (quiet) el.hidden = true;
    else {
      el.classList.add('failed');
      note.textContent = translate_error(error_text(e));
    }
  };
  const moved = () => {
    val.textContent = control.input.value;
    fill(control.input);
  };
  return { el, show, fail, moved };
}

// The reading: the cached one first, then the monitor's answer, kept in
// storage; a failed read forgets the cached one.
function slider_reading(id, code, brightness, row) {
  const key = slider_cache_key(id, code);
  let last = null;
  let last_input = -Infinity;

  const show = (r) => {
    last = r;
    row.show(r);
  };
  const store = (r) => {
    store_set(key, JSON.stringify(r));
    if (may_show(Date.now(), last_input)) show(r);
  };
  const fail = (e) => {
    store_remove(key);
    row.fail(e);
  };
  const read = () => {
    if (brightness) api.brightGet(id).then((r) => store(brightness_reading(r)), fail);
    else retry_once(() => api.ddcRead(id, code)).then((r) => store(ddc_reading(r)), fail);
  };

  const cached = parse_reading(store_get(key));
  if (cached) show(cached);
  return {
    read,
    brightness_changed: (percent) => store(reading_after_event(last, percent)),
    moved: () => {
      last_input = Date.now();
    },
  };
}

// Reads again when the window gets focus and follows the brightness event
// while the row is on the page; a row that left the page stops listening.
function follow_events(row_el, id, brightness, reading) {
  let seen = false;
  const listener = (d, percent) => {
    if (!row_el.isConnected) {
      if (seen) bright_listeners.delete(listener);
      return;
    }
    seen = true;
    if (d === -1) reading.read();
    else if (brightness && d === id) reading.brightness_changed(percent);
  };
  hook_brightness();
  bright_listeners.add(listener);
}

// Sends a moved value: brightness at once, another control 150 ms after the
// last move (a monitor answers DDC/CI slowly).
function slider_writer(id, code, brightness) {
  let timer = null;
  return (value) => {
    if (brightness) {
      api.brightSet(id, value).catch(show_error);
    } else {
      clearTimeout(timer);
      timer = setTimeout(() => api.ddcWrite(id, code, value).catch(show_error), 150);
    }
  };
}

export function monitor_slider(display, label, code, quiet) {
  const id = display.id;
  const brightness = code === DDC.brightness;
  const control = slider_control(label, brightness);
  const row = slider_row(label, control, brightness, quiet);
  const reading = slider_reading(id, code, brightness, row);
  follow_events(row.el, id, brightness, reading);
  const write = slider_writer(id, code, brightness);
  control.input.addEventListener('input', () => {
    reading.moved();
    row.moved();
    write(Number(control.input.value));
  });
  reading.read();
  return row.el;
}
