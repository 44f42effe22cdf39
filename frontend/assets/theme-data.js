// The theme families, swatches and theme names. This one list serves the
// editor, the style codes and (checked by a test) the style sheet, which has
// a light, a dark and an OLED block for every family here.

// name, label, accent, light [background, text], dark [background, text],
// and whether the editor offers it and a style code may name it. Willow is
// kept for the themes already stored under its ids, which still paint, but
// it is neither offered nor importable.
export const FAMILIES = Object.freeze([
  ['slate', 'Slate', '#4c5699', ['#f4f5f7', '#1f2329'], ['#0f1013', '#f2f3f5']],
  ['nord', 'Nord', '#5e81ac', ['#eceff4', '#2e3440'], ['#2e3440', '#eceff4']],
  ['midnight', 'Midnight', '#3060e8', ['#f0f4fe', '#1a1b26'], ['#1a1b26', '#c0caf5']],
  ['dracula', 'Dracula', '#9444d6', ['#f6f3fc', '#282a36'], ['#282a36', '#f8f8f2']],
  ['sepia', 'Sepia', '#a0522d', ['#fcfaf2', '#433422'], ['#1e1b18', '#efebe4']],
  ['evergreen', 'Evergreen', '#2d6a4f', ['#f1f7f4', '#1c2e24'], ['#0f1a14', '#e2e8e6']],
  ['amber', 'Amber', '#d35400', ['#fffdf5', '#3d321d'], ['#1a130f', '#fdf5f0']],
  ['sakura', 'Sakura', '#d87093', ['#fff0f5', '#5c2c3a'], ['#1f1619', '#ffd1dc']],
  ['terra', 'Terra', '#e8612f', ['#f2f1ec', '#3a362e'], ['#1e1d1a', '#eceae5']],
  ['indigo', 'Indigo', '#56568c', ['#f2f1ec', '#3a362e'], ['#1e1d1a', '#eceae5']],
  ['sage', 'Sage', '#75894d', ['#f2f1ec', '#3a362e'], ['#1e1d1a', '#eceae5']],
  ['willow', 'Willow', '#2563eb', ['#f4f5f7', '#09090b'], ['#0b0b0e', '#f4f4f5'], false],
].map(([name, label, accent, light, dark, offered = true]) => Object.freeze({ name, label, accent, light, dark, offered })));

export const FAMILY_NAMES = Object.freeze(FAMILIES.map((f) => f.name));
// The families the editor shows and the style codes name, in the editor's order.
export const OFFERED_FAMILIES = Object.freeze(FAMILIES.filter((f) => f.offered));

export const ACCENT_SWATCHES = Object.freeze(['#e11d48', '#f43f5e', '#ff6b6b', '#f97316', '#f59e0b', '#eab308', '#22c55e',
  '#10b981', '#14b8a6', '#3b82f6', '#2563eb', '#8b5cf6']);
export const LIGHT_SHADES = Object.freeze(['#fcfaf2', '#faf4ed', '#fdf6e3', '#f4f0ec', '#f5f5f5', '#ffffff']);
export const DARK_SHADES = Object.freeze(['#1a130f', '#1e1b18', '#1a1b26', '#0f1013', '#17181c', '#000000']);

// Every theme id the program knows: light, dark and OLED of each family.
const ids_of = (families) => Object.freeze(families.flatMap((f) => ['light', 'dark', 'oled'].map((v) => `${v}-${f.name}`)));
export const THEME_IDS = ids_of(FAMILIES);
// The theme ids a style code may carry.
export const OFFERED_THEME_IDS = ids_of(OFFERED_FAMILIES);

const OWN_NAMES = Object.freeze({
  'light-slate': 'Daylight',
  'dark-slate': 'Slate',
  'oled-slate': 'OLED Slate',
  'light-midnight': 'Neon Morning',
  'dark-midnight': 'Midnight',
  'light-dracula': 'Daylight Dracula',
  'dark-dracula': 'Dracula',
});

// The shown name of a theme id; an id of no known family is its own name.
export function theme_name(id) {
  if (Object.prototype.hasOwnProperty.call(OWN_NAMES, id)) return OWN_NAMES[id];
  const m = /^(light|dark|oled)-([a-z]+)$/.exec(String(id));
  const family = m && FAMILIES.find((f) => f.name === m[2]);
  if (!family) return String(id);
  if (m[1] === 'light') return `${family.label} Light`;
  if (m[1] === 'dark') return `${family.label} Dark`;
  return `OLED ${family.label}`;
}
