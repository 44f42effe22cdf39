// Theme manager: keeps the root element's data-theme and custom colours in
// step with the theme state in local storage, with warm light ("dark while
// warm light is on") and the system appearance. The rules themselves live in
// /theme-boot.js, which also paints the first frame; this module adds what a
// running page needs: storage and appearance listeners, the warm-light
// refresh, the editor's preview style and the interface scale.
//
// The state is read from storage on every use, so every window agrees as
// soon as the storage event arrives.

import '../theme-boot.js';
import { api, poll, store_get, store_set } from './ui.js';
import { theme_name } from './theme-data.js';

export { theme_name };

const rules = globalThis.TessaronTheme;
const WARM_POLL_MS = 30000;

let warm = false; // warm light as last read
let preview_style = null; // the editor's unsaved style (this page only)
let warm_seq = 0; // only the newest warm-light reading counts
let stop_warm_poll = null;

function env() {
  return { warm, systemDark: rules.system_dark() };
}

export function theme_state() {
  rules.migrate(store_get, store_set);
  return rules.read_state(store_get);
}

export function is_dark(state = theme_state()) {
  return rules.dark_in_force(state, env());
}

export function theme_id(state = theme_state()) {
  return rules.theme_in_force(state, env());
}

export function custom_style(state = theme_state()) {
  return rules.custom_in_force(state, env());
}

export function apply_theme() {
  const state = theme_state();
  rules.paint(document.documentElement, theme_id(state), preview_style || custom_style(state));
}

// Merges a partial state over the current one, writes all eight keys and
// applies. A patch that names `night` reads warm light again.
export function save_theme(patch) {
  const state = { ...theme_state(), ...patch };
  for (const [key, value] of rules.state_entries(state)) store_set(key, value);
  apply_theme();
  if (Object.prototype.hasOwnProperty.call(patch, 'night')) {
    watch_warm_light();
    refresh_night();
  }
  return state;
}

// The editor's style being designed; null clears it. Applies at once.
export function set_preview(style) {
  preview_style = rules.parse_custom(style);
  apply_theme();
}

export function preview() {
  return preview_style;
}

// Reads warm light again (only while "dark while warm light is on" is set)
// and applies when it changed. A failed read counts as off.
export async function refresh_night() {
  const seq = ++warm_seq;
  let on = false;
  if (theme_state().night) {
    try {
      const reply = await api.nightStatus();
      on = !!reply?.on;
    } catch {
      on = false;
    }
  }
  if (seq !== warm_seq || on === warm) return;
  warm = on;
  apply_theme();
}

// Polls warm light every 30 s while the option is on and the page is shown;
// the poll ends itself when the option goes off.
function watch_warm_light() {
  if (stop_warm_poll || !theme_state().night) return;
  const alive = () => {
    if (theme_state().night) return true;
    stop_warm_poll = null;
    return false;
  };
  stop_warm_poll = poll(alive, WARM_POLL_MS, refresh_night);
}

const APPLY_KEYS = new Set(['qh-mode', 'qh-pref-light', 'qh-pref-dark', 'qh-oled', 'qh-custom-light', 'qh-custom-dark']);

// options.warm_light: false for a page that sends no command (the HUD): it
// follows the stored state and the system appearance only.
export function start_theme_manager({ warm_light = true } = {}) {
  apply_theme();
  window.addEventListener('storage', (e) => {
    if (e.key === 'qh-night-dark' && warm_light) {
      watch_warm_light();
      refresh_night();
    } else if (APPLY_KEYS.has(e.key) || e.key === null) {
      apply_theme();
    }
  });
  try {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', apply_theme);
  } catch {
    // No appearance query: the theme stays as applied.
  }
  if (!warm_light) return;
  window.addEventListener('focus', () => refresh_night());
  refresh_night();
  watch_warm_light();
}

// ---- interface scale and font size ----

export function get_scale() {
  return rules.read_scale(store_get);
}

export function set_scale(scale, font) {
  store_set('qh-zoom', String(scale));
  store_set('qh-font-scale', String(font));
  apply_scale();
}

export function apply_scale() {
  rules.paint_scale(document.documentElement, get_scale());
}

// ---- quick-panel sections ----

export const QUICK_SECTIONS = Object.freeze(['displays', 'volume', 'night', 'awake', 'theme']);

// Which sections the quick panel shows: "qh-quick" holds an object of flags;
// only a stored false hides a section, and unreadable JSON shows them all.
export function parse_quick_sections(raw) {
  let stored = null;
  try {
    stored = raw == null ? null : JSON.parse(raw);
  } catch {
    stored = null;
  }
  const flags = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
  return Object.fromEntries(QUICK_SECTIONS.map((name) => [name, flags[name] !== false]));
}

export function quick_sections() {
  return parse_quick_sections(store_get('qh-quick'));
}
