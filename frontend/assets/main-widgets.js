// Widgets of the main window only.

import { h, t, error_text, translate_error } from './ui.js';

// Arms a button so that a dangerous action needs a second click within 4 s
// while `needed()` holds.
export function confirm_twice(button, action, needed = () => true) {
  let armed = null;
  let saved = null;
  const disarm = () => {
    if (!armed) return;
    clearTimeout(armed);
    armed = null;
    button.replaceChildren(...saved);
    button.classList.remove('btn-danger-outline');
  };
  button.addEventListener('click', () => {
    if (!armed && needed()) {
      saved = Array.from(button.childNodes);
      button.replaceChildren(document.createTextNode(t('Точно? Нажмите ещё раз')));
      button.classList.add('btn-danger-outline');
      armed = setTimeout(disarm, 4000);
      return;
    }
    disarm();
    action();
  });
  return button;
}

// A placeholder that becomes what `loader` yields: the element, nothing
// (the slot goes), or a card with the failure's text in the page's language.
export function lazy_slot(loader) {
  const slot = h('div', { class: 'lazy-slot', 'aria-busy': 'true' }, h('div', { class: 'spinner' }));
  Promise.resolve()
    .then(loader)
    .then(
      (el) => (el ? slot.replaceWith(el) : slot.remove()),
      (e) => slot.replaceWith(h('div', { class: 'card muted lazy-failed' }, translate_error(error_text(e)))),
    );
  return slot;
}
