// The shared module of all pages: the command table, translations, the
// element function, toasts and the widgets every page uses.
//
// Texts that come from outside the front end (display and process names,
// back-end errors, file contents) always go into the page as text nodes or
// attribute values, never as markup: nothing here parses HTML.

import { invoke, listen } from './bridge.js';
import { make_api, DDC, REVERT_SECS } from './api.js';
import { translate, translate_error, language, language_choice, set_language_choice, tk, LANGUAGES } from './i18n.js';

export { listen, DDC, REVERT_SECS, translate, translate_error, language, language_choice, set_language_choice, tk, LANGUAGES };

export const api = make_api(invoke);
export const t = translate;

// ---- local storage (every failure ignored) ----

export function store_get(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store_set(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Unavailable or full: the value is simply not kept.
  }
}

export function store_remove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // Unavailable: nothing to remove.
  }
}

export function store_json(key, fallback) {
  const raw = store_get(key);
  if (raw == null) return fallback;
  try {
    return JSON.parse(raw);
  } catch {
    return fallback;
  }
}

// ---- elements ----

// Skipped children: absent, null, false, true and the empty text. The number
// 0 is a value and is shown.
export function is_empty_child(c) {
  return c === undefined || c === null || c === false || c === true || c === '';
}

function append_children(el, children) {
  for (const c of children) {
    if (Array.isArray(c)) append_children(el, c);
    else if (is_empty_child(c)) continue;
    else if (typeof c === 'object' && typeof c.nodeType === 'number') el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  }
}

// element('button', {class: 'btn', onclick: fn, title: name}, 'text', child…)
// "on…" with a function listens; "class" is the class name; any other
// attribute is set as text unless undefined or false ("" sets a flag).
export function element(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      if (value !== undefined && value !== false && value !== null) el.className = String(value);
    } else if (value !== undefined && value !== false && value !== null) {
      el.setAttribute(name, String(value));
    }
  }
  append_children(el, children);
  return el;
}

export const h = element;

// Replaces an element's children wholesale.
export function replace_children(el, ...children) {
  el.replaceChildren();
  append_children(el, children);
  return el;
}

export function error_text(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---- toasts ----

export function toast(kind, text) {
  const stack = document.getElementById('toasts');
  if (!stack) return;
  const el = element('div', { class: `toast ${kind}`, role: 'status' }, element('span', {}, text));
  stack.appendChild(el);
  setTimeout(() => el.classList.add('leaving'), 3800);
  setTimeout(() => el.remove(), 4100);
}

export function show_error(e) {
  toast('error', translate_error(error_text(e)));
}

// ---- small widgets ----

export function icon(name) {
  return element('span', { class: `icon icon--${name}`, 'aria-hidden': 'true' });
}

export function brand_mark() {
  return element('img', { class: 'brand-mark', src: '/assets/128x128.png', alt: '' });
}

// A switch; `name` is what a screen reader calls it (a switch in a
// setting row is named after the row).
export function toggle(initial, on_change, name) {
  const box = element('input', { type: 'checkbox', checked: initial ? '' : undefined, 'aria-label': name || undefined });
  box.checked = !!initial;
  box.addEventListener('change', () => on_change(box.checked));
  return element('label', { class: 'switch' }, box, element('span', { class: 'switch-track' }));
}

// The form controls in `control` that nothing names (no label, title or
// placeholder) take the row's title as their name.
function name_after(control, title) {
  const name = typeof title === 'string' ? title : title?.textContent;
  if (!name || !control || typeof control.querySelectorAll !== 'function') return;
  const fields = control.matches('input, select, textarea') ? [control] : control.querySelectorAll('input, select, textarea');
  for (const el of fields) {
    const named = ['aria-label', 'aria-labelledby', 'title', 'placeholder'].some((a) => el.hasAttribute(a));
    if (!named && el.type !== 'hidden') el.setAttribute('aria-label', name);
  }
}

export function setting_row(title, subtitle, control, stacked) {
  name_after(control, title);
  return element(
    'div',
    { class: stacked ? 'setting stack' : 'setting' },
    element('div', { class: 'setting-text' }, element('strong', {}, title), subtitle ? element('small', { class: 'muted' }, subtitle) : null),
    control,
  );
}

export function progress_bar() {
  const fill_el = element('div', { class: 'progress-fill' });
  const el = element('div', { class: 'progress-bar meter' }, fill_el);
  const set = (percent, cls) => {
    const p = Math.max(0, Math.min(100, Number(percent) || 0));
    fill_el.style.width = `${p}%`;
    fill_el.className = cls ? `progress-fill ${cls}` : 'progress-fill';
  };
  return { el, set };
}

// Colours a range input's track up to its value.
export function fill(input) {
  const min = Number(input.min) || 0;
  const max = Number(input.max) || 0;
  const v = Number(input.value) || 0;
  input.style.setProperty('--pct', `${((v - min) / Math.max(1, max - min)) * 100}%`);
}

export function retry_once(op, wait = 500) {
  return op().catch(() => new Promise((resolve) => setTimeout(resolve, wait)).then(() => op()));
}

// Whether the page is out of sight: the document is hidden, or the window
// that shows it is (the simulated screen tells its frames; a frame's own
// document stays "visible" while its window is hidden). A change raises
// "visibilitychange" on the document either way.
let window_hidden = false;
if (typeof window !== 'undefined' && window.parent && window.parent !== window) {
  window.addEventListener('message', (e) => {
    if (e.source !== window.parent || e.origin !== location.origin) return;
    const d = e.data;
    if (!d || d.tessaron !== 'visibility' || typeof d.hidden !== 'boolean' || d.hidden === window_hidden) return;
    window_hidden = d.hidden;
    document.dispatchEvent(new Event('visibilitychange'));
  });
}
export function page_hidden() {
  return document.hidden || window_hidden;
}

// Runs `tick` every `period` ms while the page is visible and `alive()`
// holds; a page coming back into view ticks at once. Returns stop().
export function poll(alive, period, tick) {
  let timer = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
    document.removeEventListener('visibilitychange', on_visibility);
  };
  const start = () => {
    if (timer) clearInterval(timer);
    timer = setInterval(() => {
      if (alive()) tick();
      else stop();
    }, period);
  };
  function on_visibility() {
    if (!alive()) {
      stop();
      return;
    }
    if (page_hidden()) {
      if (timer) clearInterval(timer);
      timer = null;
    } else {
      tick();
      start();
    }
  }
  document.addEventListener('visibilitychange', on_visibility);
  if (!page_hidden()) start();
  return stop;
}

// ---- ticks under range inputs ----

export function ticks(input, labels) {
  const marks = element('div', { class: 'ticks', 'aria-hidden': 'true' });
  const label_box = labels ? element('div', { class: 'tick-labels' }) : null;
  const wrap = element('div', { class: 'range-wrap' }, input, marks, label_box);

  const overlap = () => {
    if (!label_box) return;
    const items = Array.from(label_box.children);
    for (const l of items) l.style.visibility = '';
    const boxes = items.map((l) => l.getBoundingClientRect());
    if (!boxes.some((b) => b.width > 0)) return;
    const prio = (l) => (l.classList.contains('on') ? 2 : l.classList.contains('first') || l.classList.contains('last') ? 1 : 0);
    const order = items.map((l, i) => i).sort((a, b) => prio(items[b]) - prio(items[a]) || a - b);
    const kept = [];
    for (const i of order) {
      const b = boxes[i];
      const hit = kept.some((k) => b.left - 6 < k.right + 6 && b.right + 6 > k.left - 6);
      if (hit) items[i].style.visibility = 'hidden';
      else kept.push(b);
    }
  };

  const redraw = () => {
    const min = Number(input.min) || 0;
    const max = Number(input.max) || 0;
    const value = Number(input.value) || 0;
    const spacing = Number(input.dataset.tick) || Number(input.step) || 1;
    const count = Math.round((max - min) / spacing);
    if (!(count >= 1 && count <= 40)) {
      marks.replaceChildren();
      if (label_box) label_box.replaceChildren();
      return;
    }
    const left = (i) => `calc(10px + (100% - 20px) * ${i / count})`;
    const m = [];
    for (let i = 0; i <= count; i++) {
      const on = min + i * spacing <= value;
      const mark = element('span', { class: on ? 'tick on' : 'tick' });
      mark.style.left = left(i);
      m.push(mark);
    }
    marks.replaceChildren(...m);
    if (label_box) {
      const l = [];
      for (let i = 0; i <= count && i < labels.length; i++) {
        const cls = ['tick-label'];
        if (i === 0) cls.push('first');
        if (i === count) cls.push('last');
        if (min + i * spacing === value) cls.push('on');
        const lab = element('span', { class: cls.join(' ') }, labels[i]);
        lab.style.left = left(i);
        l.push(lab);
      }
      label_box.replaceChildren(...l);
      overlap();
    }
  };

  input.addEventListener('input', redraw);
  if (label_box && typeof ResizeObserver !== 'undefined') new ResizeObserver(() => overlap()).observe(label_box);
  redraw();
  return { wrap, redraw };
}

// ---- slider style ----

export function ticks_on() {
  try {
    return localStorage.getItem('qh-slider') !== 'smooth';
  } catch {
    return true;
  }
}

export function set_ticks_on(on) {
  if (on) store_remove('qh-slider');
  else store_set('qh-slider', 'smooth');
}

// ---- monitor slider ----

const bright_listeners = new Set();
let bright_hooked = false;

function hook_brightness() {
  if (bright_hooked) return;
  bright_hooked = true;
  listen('brightness', ({ payload }) => {
    if (!payload) return;
    for (const cb of Array.from(bright_listeners)) cb(Number(payload.display), Number(payload.percent));
  });
  window.addEventListener('focus', () => {
    for (const cb of Array.from(bright_listeners)) cb(-1);
  });
}

export function slider_cache_key(display, code) {
  return `qh.slider.${display}.${code}`;
}

function parse_reading(raw) {
  if (raw == null) return null;
  try {
    const r = JSON.parse(raw);
    if (r && typeof r === 'object' && [r.value, r.max, r.min].every((n) => typeof n === 'number' && Number.isFinite(n))) {
      return { value: r.value, max: r.max, min: r.min, hw: !!r.hw };
    }
  } catch {
    // Not a reading.
  }
  return null;
}

export function monitor_slider(display, label, code, quiet) {
  const id = display.id;
  const brightness = code === DDC.brightness;
  const with_ticks = ticks_on();
  const input = element('input', { type: 'range', min: '0', max: '100', value: '0', disabled: '', 'aria-label': label });
  input.step = with_ticks && !brightness ? '10' : '1';
  if (brightness) input.dataset.tick = '10';
  const tk_ = ticks(input);
  if (!with_ticks) tk_.wrap.querySelector('.ticks')?.remove();
  const val = element('span', { class: 'mono slider-val' });
  const note = element('small', { class: 'muted slider-note' });
  const row = element('div', { class: 'row slider-row pending' }, element('span', { class: 'slider-label' }, label), tk_.wrap, val, note);
  // A quiet row may vanish when its monitor does not answer: it appears only
  // once there is a reading, so the rows below do not jump on every build.
  if (quiet) row.hidden = true;

  const key = slider_cache_key(id, code);
  let last = null;
  let last_input = -Infinity;
  let write_timer = null;
  let seen = false;

  const show = (r) => {
    last = r;
    input.min = String(r.min);
    input.max = String(r.max);
    const step = Math.max(1, Math.round((r.max - r.min) / 10));
    if (brightness) input.dataset.tick = String(step);
    else if (with_ticks) input.step = String(step);
    input.value = String(r.value);
    input.disabled = false;
    val.textContent = String(r.value);
    row.classList.remove('pending', 'failed');
    row.hidden = false;
    fill(input);
    tk_.redraw();
    note.textContent = brightness && !r.hw && !quiet ? t('DDC недоступен — программное затемнение') : '';
  };

  const store = (r) => {
    store_set(key, JSON.stringify(r));
    if (Date.now() - last_input > 1000) show(r);
  };

  // A stale cached value must not stay movable once the read failed. The
  // failure takes the dead slider's place in the row, so the rows below stay
  // where they were while the answer was awaited.
  const fail = (e) => {
    store_remove(key);
    input.disabled = true;
    row.classList.remove('pending');
    if (quiet) row.hidden = true;
    else {
      row.classList.add('failed');
      note.textContent = translate_error(error_text(e));
    }
  };

  const read = () => {
    if (brightness) {
      api.brightGet(id).then(
        (r) => store({ value: r.percent, max: 100, min: r.hardware ? 0 : 20, hw: !!r.hardware }),
        fail,
      );
    } else {
      retry_once(() => api.ddcRead(id, code)).then((r) => store({ value: r.value, max: r.max || 100, min: 0, hw: true }), fail);
    }
  };

  const cached = parse_reading(store_get(key));
  if (cached) show(cached);

  const listener = (d, percent) => {
    if (!row.isConnected) {
      if (seen) bright_listeners.delete(listener);
      return;
    }
    seen = true;
    if (d === -1) read();
    else if (brightness && d === id) store({ ...(last || { max: 100, min: 0, hw: true }), value: percent });
  };
  hook_brightness();
  bright_listeners.add(listener);

  input.addEventListener('input', () => {
    last_input = Date.now();
    val.textContent = input.value;
    fill(input);
    const value = Number(input.value);
    if (brightness) {
      api.brightSet(id, value).catch(show_error);
    } else {
      clearTimeout(write_timer);
      write_timer = setTimeout(() => api.ddcWrite(id, code, value).catch(show_error), 150);
    }
  });

  read();
  return row;
}

// ---- keep-or-revert banner ----

// Takes the keyboard while it is shown: Enter keeps, Escape reverts.
// done(how) runs after "keep", "revert" (when the command succeeded) or
// "timer" (the countdown ran out).
export function confirm_banner(seconds, done) {
  document.querySelectorAll('.confirm').forEach((el) => el.remove());
  const text = element('span', { class: 'confirm-text', id: 'confirm-text' });
  let left = seconds;
  let timer = null;
  const end = () => {
    clearInterval(timer);
    document.removeEventListener('keydown', on_key, true);
    banner.remove();
  };
  const answer = (how, send) => () => {
    end();
    send().then(() => done && done(how), show_error);
  };
  const keep = answer('keep', () => api.confirmMode());
  const revert = answer('revert', () => api.revertMode());
  const keep_button = element('button', { class: 'btn-primary', type: 'button', onclick: keep }, t('Оставить'));
  const banner = element(
    'div',
    { class: 'confirm', role: 'alertdialog', 'aria-labelledby': 'confirm-text' },
    text,
    element('div', { class: 'row confirm-actions' },
      keep_button,
      element('button', { class: 'btn-ghost', type: 'button', onclick: revert }, t('Вернуть')),
    ),
  );
  function on_key(e) {
    if (e.key !== 'Enter' && e.key !== 'Escape') return;
    // Keys meant for another control (a name being typed) stay there.
    const free = e.target === document.body || e.target === document.documentElement;
    if (!free && !banner.contains(e.target)) return;
    // Enter on the other button is that button's own click.
    if (e.key === 'Enter' && e.target instanceof HTMLButtonElement && e.target !== keep_button) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === 'Enter') keep();
    else revert();
  }
  const tick = () => {
    text.textContent = t('Изображение в порядке? Откат через {left} с', { left });
    if (left <= 0) {
      end();
      if (done) done('timer');
      return;
    }
    left -= 1;
  };
  document.body.appendChild(banner);
  document.addEventListener('keydown', on_key, true);
  tick();
  if (banner.isConnected) {
    timer = setInterval(tick, 1000);
    keep_button.focus({ preventScroll: true });
  }
  return banner;
}
