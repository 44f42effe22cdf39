// The quick panel under the menu-bar item: brightness of the external
// monitors, output volume, warm light, keep-awake and the theme, then a
// reset of every monitor's mode, the main window and quit. It is rebuilt
// from fresh reads whenever it drops down, and tells the back end its height
// so that the window fits. While hidden it follows what changes its height
// (its sections switched in Settings, the displays and their names), so it
// drops down at its size from the first frame.

import { h, t, api, listen, on_reconnect, icon, brand_mark, toggle, setting_row, monitor_slider, fill, show_error, toast, DDC } from './ui.js';
import { confirm_twice } from './main-widgets.js';
import * as theme from './theme.js';
import { awake_subtitle, volume_control, panel_signature, hold_tracker } from './quick-model.js';

const app = document.getElementById('app');

// The volume row's entry point for the "volume" event and window focus;
// none while the panel has no volume row.
let volume_updater = null;
let build_gen = 0;
let placed_signature = null;
let fitted = null;
const holding = hold_tracker(app, window);
const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => app.firstChild && fit(app.firstChild));

// ---- sections ----

function displays_card(list) {
  const external = (list || []).filter((d) => !d.builtin && !d.virtual_display);
  if (!external.length) {
    return h('div', { class: 'card quick-card' }, h('div', { class: 'empty-state' }, icon('monitor'), t('Внешних мониторов нет')));
  }
  return external.map((d) =>
    h('div', { class: 'card quick-card', 'data-display': d.id },
      h('div', { class: 'quick-name' }, icon('monitor'), h('span', {}, d.name || t('Дисплей {id}', { id: d.id }))),
      monitor_slider(d, t('Яркость'), DDC.brightness, true),
    ),
  );
}

// The row and the updater through which the "volume" event and window focus
// reach it once the panel is placed.
function volume_card(initial) {
  const range = h('input', { type: 'range', min: '0', max: '100', step: '1', 'aria-label': t('Громкость') });
  const value = h('span', { class: 'mono slider-val' });
  const mute = h('button', { class: 'btn-ghost', type: 'button', title: t('Без звука'), 'aria-label': t('Без звука') });
  const control = volume_control(initial, {
    send: (pct, muted) => api.volumeSet(pct, muted),
    fail: show_error,
    redraw: ({ pct, muted }) => {
      range.value = String(pct);
      value.textContent = String(range.value);
      mute.replaceChildren(icon(muted ? 'muted' : 'volume'));
      mute.setAttribute('aria-pressed', String(muted));
      fill(range);
    },
  });
  range.addEventListener('input', () => control.input(Number(range.value)));
  const update = (next) => control.update(next);
  mute.addEventListener('click', () => control.toggle_mute());
  control.update(initial);
  const card = h('div', { class: 'card quick-card quick-vol' }, h('div', { class: 'row slider-row' }, mute, range, value));
  return { card, update };
}

function night_row(state) {
  const sw = toggle(!!state.on, (on) => {
    api.nightPatch({ on }).then(
      () => theme.refresh_night?.(),
      (e) => {
        // The switch goes back to what is in force.
        sw.querySelector('input').checked = !on;
        show_error(e);
      },
    );
  });
  return setting_row(t('Тёплый свет'), t('Night Shift на всех экранах'), sw);
}

function awake_row(initial) {
  const state = { ...initial };
  const row = setting_row(t('Не давать Mac уснуть'), awake_subtitle(state), null);
  const subtitle = row.querySelector('small');
  const sw = toggle(!!state.on, (on) => {
    api.awakeSet({ ...state, on }).then(
      (reply) => {
        Object.assign(state, reply || { on });
        subtitle.textContent = awake_subtitle(state);
        sw.querySelector('input').checked = !!state.on;
      },
      (e) => {
        sw.querySelector('input').checked = !!state.on;
        show_error(e);
      },
    );
  }, t('Не давать Mac уснуть'));
  row.append(sw);
  return row;
}

// The theme manager's appearance mode: follow the system, light or dark.
function current_mode() {
  return theme.theme_state().mode;
}

function save_mode(mode) {
  if (theme.save_theme) theme.save_theme({ mode });
  else {
    try {
      localStorage.setItem('qh-mode', mode);
    } catch {
      // Storage unavailable: the choice applies to this page only.
    }
    theme.apply_theme();
  }
}

function theme_row() {
  const choices = [
    ['system', t('Авто'), t('Как в системе')],
    ['light', t('Светлая'), undefined],
    ['dark', t('Тёмная'), undefined],
  ];
  const seg = h('div', { class: 'segmented-control quick-seg', role: 'group', 'aria-label': t('Тема') });
  const mark = (mode) => {
    for (const b of seg.children) {
      const on = b.dataset.mode === mode;
      b.classList.toggle('active', on);
      b.setAttribute('aria-pressed', String(on));
    }
  };
  for (const [mode, label, title] of choices) {
    seg.append(
      h('button', { type: 'button', 'data-mode': mode, title, onclick: () => {
        save_mode(mode);
        mark(mode);
      } }, label),
    );
  }
  mark(current_mode());
  // A mode chosen in another window arrives as a storage event, as the theme
  // itself does; the panel is placed as soon as it is built, so a row no
  // longer in the page has been replaced and stops listening.
  const follow = (e) => {
    if (!seg.isConnected) window.removeEventListener('storage', follow);
    else if (e.key === 'qh-mode' || e.key === null) mark(current_mode());
  };
  window.addEventListener('storage', follow);
  return setting_row(t('Тема'), '', seg);
}

// ---- the panel ----

// Resets every monitor at once and without a countdown, so it asks twice.
function reset_button() {
  const button = h('button', {
    class: 'btn-ghost quick-reset',
    type: 'button',
    title: t('Вернуть всем мониторам размер, который macOS ставит по умолчанию. Применяется сразу, без таймера.'),
  }, icon('rotate-ccw'), t('Разрешение по умолчанию'));
  // The back end switches without a revert timer: no banner follows.
  confirm_twice(button, () => {
    button.disabled = true;
    api.resetModes().then(
      (n) => {
        button.disabled = false;
        toast('success', t('Мониторов сброшено: {n}', { n: Number(n) || 0 }));
        return build();
      },
      (e) => {
        button.disabled = false;
        show_error(e);
      },
    ).catch(show_error);
  });
  return button;
}

const settled = (p) => p.then((value) => ({ ok: true, value }), () => ({ ok: false }));

function fit(panel) {
  const height = Math.ceil(panel.getBoundingClientRect().height);
  if (height === fitted) return;
  fitted = height;
  api.quickFit(height).catch(() => {});
}

// Only the newest build places its panel; one that finds the same controls
// as the panel on screen keeps that panel; and none replaces the panel while
// the user holds one of its controls (it reads again once they let go, since
// what it read may be older than what they set).
export async function build() {
  const gen = ++build_gen;
  const on = theme.quick_sections();

  const skip = Promise.resolve({ ok: false });
  const [displays, volume, night, awake] = await Promise.all([
    on.displays ? settled(api.displays()) : skip,
    on.volume ? settled(api.volumeGet()) : skip,
    on.night ? settled(api.nightStatus()) : skip,
    on.awake ? settled(api.awakeGet()) : skip,
  ]);
  if (gen !== build_gen) return;
  if (holding.held()) {
    await holding.released();
    if (gen === build_gen) rebuild();
    return;
  }

  const value = (r) => (r.ok && r.value != null ? r.value : null);
  const signature = panel_signature({
    sections: on,
    theme: current_mode(),
    displays: displays.ok ? displays.value || [] : null,
    volume: value(volume),
    night: value(night),
    awake: value(awake),
  });
  if (signature === placed_signature && app.firstChild) return;

  const vol = value(volume) ? volume_card(volume.value) : null;
  const rows = [
    value(night) ? night_row(night.value) : null,
    value(awake) ? awake_row(awake.value) : null,
    on.theme ? theme_row() : null,
  ].filter(Boolean);

  const panel = h('div', { class: 'quick stack-sm' },
    h('div', { class: 'quick-brand' }, brand_mark(), h('h1', {}, 'Tessaron')),
    displays.ok ? displays_card(displays.value) : null,
    vol ? vol.card : null,
    rows.length ? h('div', { class: 'card quick-card quick-list' }, rows) : null,
    reset_button(),
    h('div', { class: 'quick-foot' },
      h('button', { class: 'btn-primary', type: 'button', onclick: () => api.showMain().catch(show_error) }, t('Открыть Tessaron')),
      h('button', { class: 'btn-ghost', type: 'button', onclick: () => api.quitApp().catch(show_error) }, t('Выход')),
    ),
  );
  volume_updater = vol ? vol.update : null;
  placed_signature = signature;
  app.replaceChildren(panel);
  fitted = null;
  fit(panel);
  // Rows that settle later (a monitor that does not answer hides its
  // slider) change the height: the window follows the box fit() measures.
  resize?.disconnect();
  resize?.observe(panel, { box: 'border-box' });
}

function rebuild() {
  build().catch(show_error);
}

theme.start_theme_manager();
listen('displays-changed', rebuild);
// Sections switched in Settings (another window) arrive as a storage event.
window.addEventListener('storage', (e) => {
  if (e.key === 'qh-quick' || e.key === null) rebuild();
});
listen('volume', ({ payload }) => volume_updater?.(payload));
// Whatever changed while the panel was not looking (or its events were lost
// to a dropped stream) is read again.
function read_again() {
  api.volumeGet().then((v) => volume_updater?.(v), () => {});
  rebuild();
}
window.addEventListener('focus', read_again);
on_reconnect(read_again);
rebuild();
