// Translation of every visible text. The program's texts are written in
// Russian and the Russian text is the key; each other language has a
// dictionary from those keys (built from strings.js). The language is
// resolved once when the module loads and stays for the page's life: a
// change reloads the page.
//
// The pure functions (resolve_language, lookup, fill, translate_error_in)
// take everything they need, so they work without a browser.

import { STRINGS } from './strings.js';

// The choices besides "system", each shown by its own name.
export const LANGUAGES = Object.freeze([
  ['en', 'English'],
  ['ru', 'Русский'],
  ['es', 'Español'],
  ['de', 'Deutsch'],
  ['fr', 'Français'],
  ['pt', 'Português'],
  ['zh', '中文'],
  ['ja', '日本語'],
  ['ko', '한국어'],
]);
const CODES = LANGUAGES.map(([code]) => code);

// Russian texts are their own keys, so the Russian dictionary holds only the
// texts whose source is not Russian: the back end's English error texts.
export const DICTS = Object.freeze(
  Object.fromEntries(
    CODES.map((code) => [
      code,
      Object.freeze(Object.fromEntries(STRINGS.filter(([, values]) => values[code] != null).map(([key, values]) => [key, values[code]]))),
    ]),
  ),
);

export function primary_subtag(tag) {
  return String(tag ?? '').split(/[-_]/)[0].toLowerCase();
}

function match_code(tag) {
  const p = primary_subtag(tag);
  return CODES.includes(p) ? p : null;
}

// The stored choice wins when it names one of the languages; otherwise the
// first of the system's preferred languages that we speak; else English.
export function resolve_language(stored, preferred) {
  if (stored != null && stored !== 'system') {
    const hit = match_code(stored);
    if (hit) return hit;
  }
  for (const tag of preferred || []) {
    const hit = match_code(tag);
    if (hit) return hit;
  }
  return 'en';
}

export function lookup(lang, key, dicts = DICTS) {
  const own = dicts[lang]?.[key];
  if (own != null) return own;
  if (lang === 'ru') return key;
  const en = dicts.en?.[key];
  return en != null ? en : key;
}

// The languages that write a decimal comma ("1,5 GB").
const DECIMAL_COMMA = new Set(['ru', 'de', 'fr', 'es', 'pt']);

// A number written with a point ("1.5", as toFixed gives it) in the decimal
// mark of `lang`.
export function decimal_in(lang, text) {
  const s = String(text);
  return DECIMAL_COMMA.has(lang) ? s.replace(/(\d)\.(\d)/, '$1,$2') : s;
}

// Replaces each {word} that has an argument by the argument's text; others
// stay as they are.
export function fill(text, args) {
  if (!args) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole));
}

// A back-end error text with its numbers taken out: hexadecimal ("0x1f")
// and decimal ("12", "0.5") become {0}, {1}, … in order of appearance.
export function error_key(text) {
  const values = [];
  const key = String(text).replace(/0x[0-9a-fA-F]+|\d+(?:\.\d+)?/g, (m) => {
    values.push(m);
    return `{${values.length - 1}}`;
  });
  return { key, values };
}

// The translated text, or null when the dictionaries do not know it.
function translate_known(lang, text, dicts) {
  const { key, values } = error_key(text);
  if (dicts[lang]?.[key] == null && dicts.en?.[key] == null) return null;
  return fill(lookup(lang, key, dicts), Object.fromEntries(values.map((v, i) => [String(i), v])));
}

// A text the dictionaries do not know as a whole may be one the back end
// joined from others: "done on 1; Studio: monitor did not answer DDC …".
// Each "; " part is translated on its own, and a part "name: text" keeps
// the name (translated when known) and translates the text.
export function translate_error_in(lang, text, dicts = DICTS) {
  const whole = String(text);
  const direct = translate_known(lang, whole, dicts);
  if (direct != null) return direct;
  let any = false;
  const parts = whole.split('; ').map((part) => {
    const own = translate_known(lang, part, dicts);
    if (own != null) {
      any = true;
      return own;
    }
    const colon = part.indexOf(': ');
    const tail = colon > 0 ? translate_known(lang, part.slice(colon + 2), dicts) : null;
    if (tail == null) return part;
    any = true;
    const head = part.slice(0, colon);
    return `${translate_known(lang, head, dicts) ?? head}: ${tail}`;
  });
  return any ? parts.join('; ') : whole;
}

// ---- this page's language ----

function read_choice() {
  try {
    return localStorage.getItem('qh-lang');
  } catch {
    return null;
  }
}

function preferred_languages() {
  try {
    if (typeof navigator === 'undefined') return [];
    if (navigator.languages && navigator.languages.length) return Array.from(navigator.languages);
    return navigator.language ? [navigator.language] : [];
  } catch {
    return [];
  }
}

const LANG = resolve_language(read_choice(), preferred_languages());

export function language() {
  return LANG;
}

export function language_choice() {
  const stored = read_choice();
  return CODES.includes(stored) ? stored : 'system';
}

function reload() {
  try {
    location.reload();
  } catch {
    // Not in a page.
  }
}

export function set_language_choice(code) {
  try {
    if (code === 'system') localStorage.removeItem('qh-lang');
    else localStorage.setItem('qh-lang', code);
  } catch {
    // Storage unavailable: the choice cannot be kept.
  }
  reload();
}

export function translate(key, args) {
  return fill(lookup(LANG, key), args);
}

export function decimal(text) {
  return decimal_in(LANG, text);
}

export function translate_error(text) {
  return translate_error_in(LANG, text);
}

// Marks a literal as a translation key without translating it yet (tables
// of labels translated when drawn); the string check finds keys through it.
export function tk(key) {
  return key;
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  document.documentElement.lang = LANG;
  window.addEventListener('storage', (e) => {
    if (e.key === 'qh-lang') reload();
  });
  window.addEventListener('languagechange', () => {
    if (resolve_language(read_choice(), preferred_languages()) !== LANG) reload();
  });
}
