// The quick panel's logic that needs no page: the keep-awake subtitle and
// the volume row's request coalescing.

import { translate as t } from './i18n.js';

const two = (n) => String(n).padStart(2, '0');

// "Mac and display" or "Mac only", and " · until 14:05" (local time) while
// switched on with an end time.
export function awake_subtitle(state) {
  const what = state?.display ? t('Mac и экран') : t('Только Mac');
  const until = Number(state?.until);
  if (!state?.on || !(until > 0)) return what;
  const d = new Date(until * 1000);
  return `${what} · ${t('до {t}', { t: `${two(d.getHours())}:${two(d.getMinutes())}` })}`;
}

// One volume row's state. At most one "volume_set" is in flight; values that
// arrive meanwhile replace each other and only the newest follows once the
// reply is in.
//   send(pct, muted) -> promise of the new state or null
//   redraw(view)     view: {pct shown by the slider, muted}
//   fail(error)
export function volume_control(initial, { send, redraw, fail }) {
  let state = { pct: Number(initial?.pct) || 0, muted: !!initial?.muted };
  let pending = null;
  let sending = false;
  let slider = state.pct;

  const view = () => {
    if (pending == null) slider = state.pct;
    redraw({ pct: slider, muted: state.muted });
  };

  const take = (reply) => {
    if (reply != null) state = { pct: Number(reply.pct) || 0, muted: !!reply.muted };
  };

  const flush = () => {
    if (pending == null || sending) return;
    const pct = pending;
    pending = null;
    sending = true;
    // Moving the slider always unmutes.
    Promise.resolve()
      .then(() => send(pct, false))
      .then(take, fail)
      .finally(() => {
        sending = false;
        flush();
        view();
      });
  };

  return {
    input(pct) {
      pending = pct;
      slider = pct;
      view();
      flush();
    },
    toggle_mute() {
      return Promise.resolve()
        .then(() => send(state.pct, !state.muted))
        .then((reply) => {
          take(reply);
          view();
        }, fail);
    },
    // A state from elsewhere (the keys, a fresh read): ignored while a
    // request of this row is in flight, whose reply is newer.
    update(next) {
      if (sending || next == null) return;
      take(next);
      view();
    },
    state: () => ({ ...state }),
    busy: () => sending,
  };
}
