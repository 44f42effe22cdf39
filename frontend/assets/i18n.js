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

export const DICTS = Object.freeze(
  Object.fromEntries(
    CODES.filter((c) => c !== 'ru').map((code) => [code, Object.freeze(Object.fromEntries(STRINGS.map(([key, values]) => [key, values[code]])))]),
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
  if (lang !== 'ru') {
    const own = dicts[lang]?.[key];
    if (own != null) return own;
  }
  if (lang === 'ru') return key;
  const en = dicts.en?.[key];
  return en != null ? en : key;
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

export function translate_error_in(lang, text, dicts = DICTS) {
  const { key, values } = error_key(text);
  const found = lang === 'ru' || dicts[lang]?.[key] != null || dicts.en?.[key] != null;
  if (!found) return String(text);
  return fill(lookup(lang, key, dicts), Object.fromEntries(values.map((v, i) => [String(i), v])));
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
