// Theme manager: decides the root element's data-theme from the stored
// appearance mode and the preferred light and dark themes, and applies the
// interface scale. The theme editor and custom styles build on this.

const VALID = /^(light|dark|oled)-[a-z]+$/;

function read(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function system_dark() {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function theme_state() {
  const mode = read('qh-mode');
  const light = read('qh-pref-light');
  const dark = read('qh-pref-dark');
  return {
    mode: mode === 'light' || mode === 'dark' ? mode : 'system',
    prefLight: light && VALID.test(light) && light.startsWith('light-') ? light : 'light-slate',
    prefDark: dark && VALID.test(dark) && !dark.startsWith('light-') ? dark : 'dark-slate',
    oled: read('qh-oled') === '1',
    night: read('qh-night-dark') === '1',
  };
}

export function is_dark(state) {
  return state.mode === 'dark' || (state.mode === 'system' && system_dark());
}

export function theme_id(state) {
  if (!is_dark(state)) return state.prefLight;
  return state.oled ? state.prefDark.replace(/^(dark|light)-/, 'oled-') : state.prefDark;
}

export function apply_theme() {
  document.documentElement.setAttribute('data-theme', theme_id(theme_state()));
}

function clamp_percent(raw, lo, hi) {
  const n = Number(raw);
  if (raw == null || raw === '' || !Number.isFinite(n)) return 100;
  return Math.min(hi, Math.max(lo, n));
}

export function get_scale() {
  return { scale: clamp_percent(read('qh-zoom'), 50, 300), font: clamp_percent(read('qh-font-scale'), 70, 200) };
}

export function apply_scale() {
  const { scale, font } = get_scale();
  const root = document.documentElement;
  root.style.setProperty('--ui-scale', String(scale / 100));
  root.style.setProperty('--font-scale', String(font / 100));
}

const WATCHED = new Set(['qh-mode', 'qh-pref-light', 'qh-pref-dark', 'qh-oled', 'qh-custom-light', 'qh-custom-dark']);

export function start_theme_manager() {
  apply_theme();
  window.addEventListener('storage', (e) => {
    if (WATCHED.has(e.key)) apply_theme();
  });
  try {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', apply_theme);
  } catch {
    // No appearance query: the theme stays as applied.
  }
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
  return parse_quick_sections(read('qh-quick'));
}
