// The keep-or-revert banner shown after a display mode was applied.

import { api } from './commands.js';
import { element } from './dom.js';
import { show_error } from './toast.js';
import { translate as t } from './i18n.js';
import { typing } from './typing.js';
import { follow_room, leave_room } from './banner-room.js';

// Ends the banner shown, its keys and its countdown with it.
let end_shown = null;

// Takes the keyboard while it is shown: Enter keeps, Escape reverts. A field
// the user is typing in keeps the focus (and its keys).
// done(how) runs after "keep", "revert" (when the command succeeded) or
// "timer" (the countdown ran out). A new banner ends the one shown, whose
// done then never runs.
export function confirm_banner(seconds, done) {
  end_shown?.();
  const text = element('span', { class: 'confirm-text', id: 'confirm-text' });
  let left = seconds;
  let timer = null;
  const end = () => {
    if (end_shown === end) end_shown = null;
    clearInterval(timer);
    document.removeEventListener('keydown', on_key, true);
    banner.remove();
    leave_room(banner);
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
  end_shown = end;
  follow_room(banner);
  document.addEventListener('keydown', on_key, true);
  tick();
  if (banner.isConnected) {
    timer = setInterval(tick, 1000);
    if (!typing()) keep_button.focus({ preventScroll: true });
  }
  return banner;
}
