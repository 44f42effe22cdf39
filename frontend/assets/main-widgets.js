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

// Heights that slots with a key last took, so that the same slot built
// again (every render of a page) keeps its place while it loads.
const slot_heights = new Map();

// A placeholder that becomes what `loader` yields: the element, nothing
// (the slot goes), or a card with the failure's text in the page's language.
// With a key, the placeholder is as tall as what the slot of that key
// became last time.
export function lazy_slot(loader, key = null) {
  const slot = h('div', { class: 'lazy-slot', 'aria-busy': 'true' }, h('div', { class: 'spinner' }));
  const last = key == null ? undefined : slot_heights.get(key);
  if (last) slot.style.minHeight = `${last}px`;
  const became = (el) => {
    if (el) slot.replaceWith(el);
    else slot.remove();
    if (key == null) return;
    if (!el) slot_heights.delete(key);
    else requestAnimationFrame(() => el.isConnected && el.offsetHeight > 0 && slot_heights.set(key, el.offsetHeight));
  };
  Promise.resolve()
    .then(loader)
    .then(
      (el) => became(el || null),
      (e) => became(h('div', { class: 'card muted lazy-failed' }, translate_error(error_text(e)))),
    );
  return slot;
}
