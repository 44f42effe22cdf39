// The theme editor's pure rules: colour conversions, which background type a
// picked colour gives, the tone (light or dark) of a style, style names and
// the saved-style records. No page needed; the editor (theme-editor.js) draws.

import { LIGHT_SHADES } from './theme-data.js';
import '../theme-boot.js';

const rules = globalThis.TessaronTheme;

export const NAME_MAX = 40;
export const DEFAULT_PREVIEW_NAME = 'Мой стиль';

// Standard HSL (h 0–360, s and l 0–100) to "#rrggbb".
export function hsl_hex(h, s, l) {
  const sat = s / 100;
  const lig = l / 100;
  const a = sat * Math.min(lig, 1 - lig);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    const v = lig - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(v * 255).toString(16).padStart(2, '0');
  };
  return `#${f(0)}${f(8)}${f(4)}`;
}

// The hue 0–359 of "#rrggbb" (0 for greys and anything unreadable).
export function hue_of(colour) {
  if (!rules.is_colour(colour)) return 0;
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16) / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  if (d === 0) return 0;
  let h;
  if (max === r) h = ((g - b) / d) % 6;
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return Math.round((h * 60 + 360) % 360);
}

// A typed colour: "#" and six hexadecimal digits, the "#" optional; gives
// "#rrggbb" or null.
export function read_colour_input(text) {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(String(text ?? '').trim());
  return m ? `#${m[1].toLowerCase()}` : null;
}

// The background type a picked colour gives: its own shade list decides for
// the offered shades, pure black is OLED, and any other colour goes by its
// lightness, so that a light colour is never mixed toward white (which would
// make its borders and hover colours vanish).
export function shade_type(colour) {
  const c = colour.toLowerCase();
  if (LIGHT_SHADES.includes(c)) return 'light';
  if (c === '#000000') return 'oled';
  return rules.luminance(c) > 0.5 ? 'light' : 'dark';
}

// Light or dark: by the background colour when there is one, else by the
// background type, else by the theme.
export function style_tone(bgColor, bgType, theme) {
  if (rules.is_colour(bgColor)) return rules.luminance(bgColor) >= 0.5 ? 'light' : 'dark';
  if (bgType === 'light') return 'light';
  if (bgType === 'dark' || bgType === 'oled') return 'dark';
  return rules.is_light_id(theme) ? 'light' : 'dark';
}

const same_name = (a, b) => a.toLocaleLowerCase() === b.toLocaleLowerCase();

export function name_taken(presets, name) {
  return presets.some((p) => same_name(p.name, name));
}

// "<word> #N" with the first N from 1 that no saved style uses.
export function next_style_name(presets, word) {
  for (let n = 1; ; n++) {
    const name = `${word} #${n}`;
    if (!name_taken(presets, name)) return name;
  }
}

export function random_id(taken = []) {
  for (;;) {
    const bytes = new Uint8Array(7);
    globalThis.crypto.getRandomValues(bytes);
    const id = Array.from(bytes, (b) => (b % 36).toString(36)).join('');
    if (!taken.includes(id)) return id;
  }
}

// The saved-style record of a preview style under the theme in force.
// An "auto" background resolves the way applying it does (by the theme).
export function saved_style({ id, name, theme, preview, slot }) {
  const bgColor = preview?.bgColor ?? null;
  let bgMode = 'theme';
  if (bgColor) {
    const type = preview.bgType === 'auto' ? (rules.is_light_id(theme) ? 'light' : 'dark') : preview.bgType;
    bgMode = type === 'light' || type === 'oled' ? type : 'dark';
  }
  return { id, name: name.slice(0, NAME_MAX), theme, accent: preview?.accent ?? null, bgMode, bgColor, slot };
}

// The theme-state patch that applies a saved style: its theme becomes the
// preferred one of its kind, its look the custom style of its slot (or
// tone), and the mode that side.
export function apply_patch(style) {
  const patch = {};
  if (rules.is_light_id(style.theme)) patch.prefLight = style.theme;
  else if (style.theme.startsWith('oled-')) Object.assign(patch, { prefDark: style.theme.replace(/^oled-/, 'dark-'), oled: true });
  else patch.prefDark = style.theme;
  const side = style.slot || style_tone(style.bgColor, style.bgMode, style.theme);
  const custom = rules.parse_custom({
    name: style.name, accent: style.accent, bgType: style.bgMode === 'theme' ? 'auto' : style.bgMode, bgColor: style.bgColor,
  });
  patch[side === 'light' ? 'customLight' : 'customDark'] = custom;
  patch.mode = side;
  return patch;
}

// Whether a saved style is the custom style now in its slot.
export function in_its_slot(style, state) {
  const side = style.slot || style_tone(style.bgColor, style.bgMode, style.theme);
  const custom = side === 'light' ? state.customLight : state.customDark;
  if (!custom) return false;
  const bgType = style.bgMode === 'theme' ? 'auto' : style.bgMode;
  return custom.name === style.name && custom.accent === style.accent && custom.bgColor === style.bgColor && custom.bgType === bgType;
}
