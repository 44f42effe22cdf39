// Toasts: short notes in the page's toast stack, and errors shown as one.

import { element } from './dom.js';
import { translate_error } from './i18n.js';

export function error_text(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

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
