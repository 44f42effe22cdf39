// The small widgets every page uses: icons, switches, setting rows,
// progress bars and range inputs with ticks.

import { element } from './dom.js';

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
