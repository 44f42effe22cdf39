// The rules of the theme in force, and the boot that paints it before the
// first frame.
//
// Pages run this file as a plain blocking script (the content security
// policy allows no inline script), so the first paint already has the theme
// family, the appearance and the custom colours: nothing flashes. The theme
// manager (assets/theme.js) imports the same file and uses the rules from
// globalThis.TessaronTheme, so the boot and the manager can never disagree.
//
// Everything in the rules is pure: storage comes in as get/set functions and
// the outside facts (warm light, the system appearance) as an `env` record.
(function (root) {
  'use strict';

  const VALID_ID = /^(light|dark|oled)-[a-z]+$/;
  const HEX = /^#[0-9a-fA-F]{6}$/;
  const BG_TYPES = ['light', 'dark', 'oled', 'auto'];
  const BG_MODES = ['light', 'dark', 'oled', 'theme'];
  const NAME_MAX = 40;

  const KEYS = Object.freeze({
    mode: 'qh-mode',
    prefLight: 'qh-pref-light',
    prefDark: 'qh-pref-dark',
    oled: 'qh-oled',
    customLight: 'qh-custom-light',
    customDark: 'qh-custom-dark',
    presets: 'qh-presets',
    night: 'qh-night-dark',
  });

  // Properties a custom style lays over the theme; removed when it has none.
  const ACCENT_PROPS = ['--accent', '--accent-hover', '--accent-glow', '--row-selected'];
  const BG_PROPS = ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--bg-hover', '--border-color',
    '--text-primary', '--text-secondary', '--text-muted'];

  const is_valid_id = (id) => typeof id === 'string' && VALID_ID.test(id);
  const is_light_id = (id) => typeof id === 'string' && id.startsWith('light-');
  const is_colour = (c) => typeof c === 'string' && HEX.test(c);
  const oled_variant = (id) => id.replace(/^(light|dark)-/, 'oled-');

  function json(raw) {
    if (raw == null) return null;
    try {
      return JSON.parse(raw);
    } catch {
      return null;
    }
  }

  // A custom style, or null when it is none: it needs an accent or a
  // background colour.
  function parse_custom(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
    const accent = is_colour(value.accent) ? value.accent.toLowerCase() : null;
    const bgColor = is_colour(value.bgColor) ? value.bgColor.toLowerCase() : null;
    if (!accent && !bgColor) return null;
    const name = typeof value.name === 'string' && value.name !== '' ? value.name.slice(0, NAME_MAX) : 'Свой стиль';
    const bgType = BG_TYPES.includes(value.bgType) ? value.bgType : 'auto';
    return { name, accent, bgType, bgColor };
  }

  // The style library; entries without a text id, a text name or a valid
  // theme are dropped, the rest are made sound field by field.
  function parse_presets(value) {
    if (!Array.isArray(value)) return [];
    const out = [];
    for (const p of value) {
      if (!p || typeof p !== 'object' || typeof p.id !== 'string' || typeof p.name !== 'string' || !is_valid_id(p.theme)) continue;
      out.push({
        id: p.id,
        name: p.name.slice(0, NAME_MAX),
        theme: p.theme,
        accent: is_colour(p.accent) ? p.accent.toLowerCase() : null,
        bgMode: BG_MODES.includes(p.bgMode) ? p.bgMode : 'theme',
        bgColor: is_colour(p.bgColor) ? p.bgColor.toLowerCase() : null,
        slot: p.slot === 'light' || p.slot === 'dark' ? p.slot : null,
      });
    }
    return out;
  }

  // Moves the older single-theme keys into the current ones, once: after it
  // "qh-mode" exists and the older keys are never read again.
  function migrate(get, set) {
    if (get(KEYS.mode) != null) return false;
    const old = get('qh-theme');
    const old_system = get('qh-theme-system');
    if (old == null && old_system == null) return false;
    const t = is_valid_id(old) ? old : 'dark-slate';
    const system = old_system != null ? old_system === '1' : old == null;
    const dark = !is_light_id(t);
    set(KEYS.mode, system ? 'system' : dark ? 'dark' : 'light');
    if (dark) set(KEYS.prefDark, t.replace(/^oled-/, 'dark-'));
    else set(KEYS.prefLight, t);
    set(KEYS.oled, t.startsWith('oled-') ? '1' : '0');
    const custom = parse_custom(json(get('qh-theme-custom')));
    if (custom) set(dark || system ? KEYS.customDark : KEYS.customLight, JSON.stringify(custom));
    return true;
  }

  function read_state(get) {
    const mode = get(KEYS.mode);
    const light = get(KEYS.prefLight);
    const dark = get(KEYS.prefDark);
    return {
      mode: mode === 'light' || mode === 'dark' ? mode : 'system',
      prefLight: is_valid_id(light) && is_light_id(light) ? light : 'light-slate',
      prefDark: is_valid_id(dark) && !is_light_id(dark) ? dark : 'dark-slate',
      oled: get(KEYS.oled) === '1',
      customLight: parse_custom(json(get(KEYS.customLight))),
      customDark: parse_custom(json(get(KEYS.customDark))),
      presets: parse_presets(json(get(KEYS.presets))),
      night: get(KEYS.night) === '1',
    };
  }

  // The storage text of every field, for writing a whole state back.
  function state_entries(state) {
    return [
      [KEYS.mode, state.mode],
      [KEYS.prefLight, state.prefLight],
      [KEYS.prefDark, state.prefDark],
      [KEYS.oled, state.oled ? '1' : '0'],
      [KEYS.customLight, JSON.stringify(state.customLight ?? null)],
      [KEYS.customDark, JSON.stringify(state.customDark ?? null)],
      [KEYS.presets, JSON.stringify(state.presets ?? [])],
      [KEYS.night, state.night ? '1' : '0'],
    ];
  }

  // env: { warm: warm light is on, systemDark: the system appearance is dark }
  function dark_in_force(state, env) {
    return state.mode === 'dark' || (state.night && !!env.warm) || (state.mode === 'system' && !!env.systemDark);
  }

  function theme_in_force(state, env) {
    if (!dark_in_force(state, env)) return state.prefLight;
    return state.oled ? oled_variant(state.prefDark) : state.prefDark;
  }

  function custom_in_force(state, env) {
    return dark_in_force(state, env) ? state.customDark : state.customLight;
  }

  function channels(hex) {
    return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  }

  // Each channel moved toward the target's by `share`; a colour that is not
  // "#" and six hexadecimal digits comes back unchanged.
  function mix(colour, target, share) {
    if (!is_colour(colour) || !is_colour(target)) return colour;
    const a = channels(colour);
    const b = channels(target);
    return '#' + a.map((c, i) => {
      const v = Math.min(255, Math.max(0, Math.round(c * (1 - share) + b[i] * share)));
      return v.toString(16).padStart(2, '0');
    }).join('');
  }

  // Perceived lightness 0–1 (0.299 R + 0.587 G + 0.114 B).
  function luminance(colour) {
    const [r, g, b] = channels(colour);
    return (0.299 * r + 0.587 * g + 0.114 * b) / 255;
  }

  function with_alpha(colour, alpha) {
    const [r, g, b] = channels(colour);
    return `rgba(${r}, ${g}, ${b}, ${alpha})`;
  }

  // The root element's properties for a custom style over a theme: every
  // property of the two groups, with its value or null (remove it).
  function custom_props(style, theme) {
    const props = {};
    for (const p of ACCENT_PROPS.concat(BG_PROPS)) props[p] = null;
    if (!style) return props;
    if (is_colour(style.accent)) {
      const a = style.accent.toLowerCase();
      Object.assign(props, {
        '--accent': a,
        '--accent-hover': mix(a, '#000000', 0.12),
        '--accent-glow': with_alpha(a, 0.15),
        '--row-selected': with_alpha(a, 0.18),
      });
    }
    if (is_colour(style.bgColor)) {
      const c = style.bgColor.toLowerCase();
      const type = style.bgType === 'auto' || !BG_TYPES.includes(style.bgType) ? (is_light_id(theme) ? 'light' : 'dark') : style.bgType;
      if (type === 'oled') {
        Object.assign(props, { '--bg-primary': '#000000', '--bg-secondary': '#0a0a0a', '--bg-tertiary': '#121212',
          '--bg-hover': '#1c1c1c', '--border-color': '#242424' });
      } else {
        const toward = type === 'light' ? '#000000' : '#ffffff';
        Object.assign(props, { '--bg-primary': c, '--bg-secondary': mix(c, toward, 0.04), '--bg-tertiary': mix(c, toward, 0.08),
          '--bg-hover': mix(c, toward, 0.12), '--border-color': mix(c, toward, 0.18) });
      }
      const text = luminance(c) > 0.5 ? ['#1f2329', '#5a616c', '#8a919c'] : ['#f2f3f5', '#949ba4', '#6a6f77'];
      Object.assign(props, { '--text-primary': text[0], '--text-secondary': text[1], '--text-muted': text[2] });
    }
    return props;
  }

  // Sets data-theme and lays the style over the element.
  function paint(el, theme, style) {
    el.setAttribute('data-theme', theme);
    const props = custom_props(style, theme);
    for (const name of Object.keys(props)) {
      if (props[name] == null) el.style.removeProperty(name);
      else el.style.setProperty(name, props[name]);
    }
  }

  // Clamped percent of a stored scale; missing or unreadable is 100.
  function scale_percent(raw, lo, hi) {
    const n = raw == null || String(raw).trim() === '' ? NaN : Number(raw);
    if (!Number.isFinite(n)) return 100;
    return Math.min(hi, Math.max(lo, n));
  }

  function read_scale(get) {
    return { scale: scale_percent(get('qh-zoom'), 50, 300), font: scale_percent(get('qh-font-scale'), 70, 200) };
  }

  function paint_scale(el, scale) {
    el.style.setProperty('--ui-scale', String(scale.scale / 100));
    el.style.setProperty('--font-scale', String(scale.font / 100));
  }

  function system_dark() {
    try {
      return !!(root.matchMedia && root.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch {
      return false;
    }
  }

  const rules = root.TessaronTheme || Object.freeze({
    KEYS, VALID_ID, is_valid_id, is_light_id, is_colour, oled_variant,
    parse_custom, parse_presets, migrate, read_state, state_entries,
    dark_in_force, theme_in_force, custom_in_force,
    mix, luminance, custom_props, paint, scale_percent, read_scale, paint_scale, system_dark,
  });
  root.TessaronTheme = rules;

  // The boot itself: only in a page, and only where it runs as a plain
  // script (the module import finds document.currentScript null).
  if (typeof document === 'undefined' || !document.currentScript) return;
  try {
    const get = (k) => localStorage.getItem(k);
    const set = (k, v) => localStorage.setItem(k, v);
    rules.migrate(get, set);
    const state = rules.read_state(get);
    // Warm light is not known yet; the manager reads it right after.
    const env = { warm: false, systemDark: system_dark() };
    const el = document.documentElement;
    rules.paint(el, rules.theme_in_force(state, env), rules.custom_in_force(state, env));
    if (document.currentScript.hasAttribute('data-scale')) rules.paint_scale(el, rules.read_scale(get));
  } catch {
    // Storage unavailable: the markup's theme stays.
  }
})(globalThis);
