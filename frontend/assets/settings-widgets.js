// Small controls shared by the settings pages and the monitor's tool tabs:
// a card with its heading, a segmented choice and a selector, each able to
// show a value again (after a refused choice was undone).

import { h, icon, fill, translate_error, error_text } from './ui.js';

export function card(icon_name, title, ...children) {
  return h('section', { class: 'card settings-card stack-sm' }, h('div', { class: 'card-head' }, icon(icon_name), h('h3', {}, title)), children);
}

// options: [[value, label, extra attributes]]; returns {el, set(value)}.
export function segmented(options, value, pick, aria_label) {
  const buttons = options.map(([v, label, extra]) =>
    h('button', { type: 'button', role: 'radio', ...(extra || {}), onclick: () => pick(v) }, label),
  );
  const el = h('div', { class: 'segmented-control', role: 'radiogroup', 'aria-label': aria_label }, buttons);
  const set = (now) =>
    options.forEach(([v], i) => {
      buttons[i].classList.toggle('active', v === now);
      buttons[i].setAttribute('aria-checked', v === now ? 'true' : 'false');
    });
  set(value);
  return { el, set };
}

// options: [[value, label]]; values are compared as text.
export function selector(options, value, change, aria_label) {
  const el = h('select', { 'aria-label': aria_label }, options.map(([v, label]) => h('option', { value: String(v) }, label)));
  el.value = String(value);
  el.addEventListener('change', () => change(el.value));
  return el;
}

// A range with its value text, e.g. "80%"; `moved` on every movement,
// `released` when the thumb is let go.
export function percent_range({ min = 0, max = 100, step = 1, value, label, moved, released }) {
  const input = h('input', { type: 'range', min: String(min), max: String(max), step: String(step), 'aria-label': label });
  input.value = String(value);
  const text = h('span', { class: 'mono slider-val' }, `${input.value}%`);
  const paint = () => {
    text.textContent = `${input.value}%`;
    fill(input);
  };
  paint();
  input.addEventListener('input', () => {
    paint();
    if (moved) moved(Number(input.value));
  });
  if (released) input.addEventListener('change', () => released(Number(input.value)));
  return { input, text, el: h('div', { class: 'row range-row' }, input, text), set: (v) => { input.value = String(v); paint(); } };
}

// A time of day typed as HH:MM; its "change" comes when the edit is
// committed, so listeners do not act on half-typed hours.
export function time_field(label) {
  return h('input', { type: 'text', class: 'mono time-field', inputmode: 'numeric', maxlength: '5', placeholder: '00:00', 'aria-label': label });
}

// For a tab's first read: a failure shows its text, translated, in the
// slot's card (the slot shows what the loader threw).
export function translated(e) {
  throw translate_error(error_text(e));
}
