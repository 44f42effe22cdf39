// Style codes: one saved style as a short text a user can copy and paste,
//   TMT-<theme with "_">-<accent or none>-<background letter>-<background or none>-<slot letter>
// e.g. TMT-dark_nord-5e81ac-T-none-D. A code comes from outside, so reading
// it is strict about size and shape: a damaged code reads as null and the
// caller changes nothing.

import { OFFERED_THEME_IDS } from './theme-data.js';

const BG_LETTERS = Object.freeze({ light: 'L', oled: 'O', dark: 'D', theme: 'T' });
const SLOT_LETTERS = Object.freeze({ light: 'L', dark: 'D' });
// The longest sound code is about 50 characters; anything far longer is not one.
const MAX_CODE = 80;

function colour_part(c) {
  return typeof c === 'string' && /^#[0-9a-f]{6}$/i.test(c) ? c.slice(1).toLowerCase() : 'none';
}

// style: a saved style ({theme, accent, bgMode, bgColor, slot}).
export function style_code(style) {
  return [
    'TMT',
    String(style.theme).replace(/-/g, '_'),
    colour_part(style.accent),
    BG_LETTERS[style.bgMode] || 'T',
    colour_part(style.bgColor),
    SLOT_LETTERS[style.slot] || 'N',
  ].join('-');
}

function read_colour(part) {
  const m = /^#?([0-9a-fA-F]{6})$/.exec(part ?? '');
  return m ? `#${m[1].toLowerCase()}` : null;
}

function read_letter(letters, part, otherwise) {
  const hit = Object.keys(letters).find((k) => letters[k] === part);
  return hit ?? otherwise;
}

// The style a code stands for ({theme, accent, bgMode, bgColor, slot}), or
// null when the text is not a sound code.
export function read_style_code(text) {
  if (typeof text !== 'string') return null;
  const code = text.trim();
  if (code.length > MAX_CODE || !/^[\x21-\x7e]+$/.test(code)) return null;
  const parts = code.replace(/^TMT-/, '').split('-');
  if (parts.length < 4 || parts.length > 5) return null;
  const theme = parts[0].replace(/_/g, '-');
  if (!OFFERED_THEME_IDS.includes(theme)) return null;
  return {
    theme,
    accent: read_colour(parts[1]),
    bgMode: read_letter(BG_LETTERS, parts[2], 'theme'),
    bgColor: read_colour(parts[3]),
    slot: read_letter(SLOT_LETTERS, parts[4], null),
  };
}
