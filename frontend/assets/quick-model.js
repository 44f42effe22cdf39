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

// What the panel's controls are built from. Two builds with the same
// signature would draw the same controls, so the later one keeps those on
// screen (levels that move by themselves, brightness and volume, reach the
// controls through their own listeners and are left out).
//   reads: {sections, theme, displays (list or null), volume, night, awake}
//   (null for a read that failed or was not made)
export function panel_signature({ sections, theme, displays, volume, night, awake }) {
  const external = Array.isArray(displays)
    ? displays.filter((d) => !d.builtin && !d.virtual_display).map((d) => [d.id, d.name || ''])
    : null;
  return JSON.stringify({
    sections,
    theme,
    external,
    volume: volume != null,
    night: night == null ? null : !!night.on,
    awake: awake == null ? null : [!!awake.on, !!awake.display, Number(awake.until) || 0],
  });
}

// Tracks whether the user holds a control (a pointer pressed inside `root`).
// released() resolves at once when nothing is held, else when the pointer
// goes up.
export function hold_tracker(root, win) {
  let held = false;
  let waiters = [];
  const up = () => {
    if (!held) return;
    held = false;
    const w = waiters;
    waiters = [];
    for (const resolve of w) resolve();
  };
  root.addEventListener('pointerdown', () => {
    held = true;
  }, true);
  for (const name of ['pointerup', 'pointercancel', 'blur']) win.addEventListener(name, up, true);
  return {
    held: () => held,
    released: () => (held ? new Promise((resolve) => waiters.push(resolve)) : Promise.resolve()),
  };
}
