// What the minimal level indicator shows for one "hud" event: the level,
// the icon and the style values of the pill. Pure, so it can be checked
// without a page; hud.js puts the result on the elements.

// 24 × 24 stroke glyphs; the first path of each is the filled ("solid") one.
const SPEAKER = 'M11 5 6 9H3v6h3l5 4z';
export const HUD_ICONS = Object.freeze({
  sun: ['M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8z', 'M12 1.5v2.5M12 20v2.5M1.5 12H4M20 12h2.5M4.6 4.6l1.8 1.8M17.6 17.6l1.8 1.8M4.6 19.4l1.8-1.8M17.6 6.4l1.8-1.8'],
  sunMin: ['M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z', 'M12 4.5v1.5M12 18v1.5M4.5 12H6M18 12h1.5M6.7 6.7l1 1M16.3 16.3l1 1M6.7 17.3l1-1M16.3 7.7l1-1'],
  speaker0: [SPEAKER],
  speaker1: [SPEAKER, 'M15.5 8.5a5 5 0 0 1 0 7'],
  speaker2: [SPEAKER, 'M15.5 8.5a5 5 0 0 1 0 7', 'M19 5a10 10 0 0 1 0 14'],
  muted: [SPEAKER, 'M16 9l6 6M22 9l-6 6'],
  headphones: ['M3 14h3a2 2 0 0 1 2 2v3a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2zM21 14h-3a2 2 0 0 0-2 2v3a2 2 0 0 0 2 2h1a2 2 0 0 0 2-2z', 'M3 14v-2a9 9 0 0 1 18 0v2'],
});

const HEADPHONES = /airpods|beats|headphone|headset|buds|наушник|kopfh|casque|auricular|fone/i;
const COLOUR = /^#[0-9a-fA-F]{6}$/;

export function is_headphones(label) {
  return HEADPHONES.test(String(label ?? ''));
}

function number_or_zero(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The colour of the current appearance (0 light, 1 dark), when it is valid.
function pick_colour(list, index) {
  const c = Array.isArray(list) ? list[index] : undefined;
  return typeof c === 'string' && COLOUR.test(c) ? c : null;
}

export function luminance(hex) {
  const n = parseInt(hex.slice(1), 16);
  return (0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255)) / 255;
}

export function hud_icon(kind, level, label) {
  if (kind === 'brightness') return level < 50 ? 'sunMin' : 'sun';
  if (level === 0) return 'muted';
  if (is_headphones(label)) return 'headphones';
  if (level <= 33) return 'speaker0';
  return level <= 66 ? 'speaker1' : 'speaker2';
}

// payload: the event's record; env: {dark, accent}.
// Returns {level, kind, icon, tint, bg, ink, wash, bg_a, icon_a, bar_a, sun};
// tint and wash are null when the style property is to be removed.
export function hud_view(payload, env) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const level = p.muted === true ? 0 : Math.min(100, Math.max(0, number_or_zero(p.pct)));
  const index = env.dark ? 1 : 0;

  let tint = null;
  if (p.tint === 'accent') tint = env.accent || null;
  else if (p.tint === 'custom') tint = pick_colour(p.colors, index);

  const custom = p.bg === 'custom' ? pick_colour(p.bg_colors, index) : null;
  let wash = null;
  if (custom) wash = `color-mix(in srgb, ${custom} 85%, transparent)`;
  else if (p.bg === 'match') wash = 'color-mix(in srgb, var(--hud-tint, currentColor) 35%, transparent)';

  const alpha = Array.isArray(p.alpha) ? p.alpha : [];
  const opacity = (i, floor) => Math.min(100, Math.max(floor, number_or_zero(alpha[i]))) / 100;

  return {
    level,
    kind: typeof p.kind === 'string' ? p.kind : '',
    icon: hud_icon(p.kind, level, p.label),
    tint,
    bg: p.bg === 'none' ? 'none' : '',
    ink: custom ? (luminance(custom) > 0.6 ? 'dark' : 'light') : '',
    wash,
    bg_a: opacity(0, 0),
    icon_a: opacity(1, 10),
    bar_a: opacity(2, 10),
    sun: 0.8 + (0.2 * level) / 100,
  };
}
