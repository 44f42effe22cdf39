// Checks the dictionaries against each other and against the scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { STRINGS } from '../assets/strings.js';
import { LANGUAGES } from '../assets/i18n.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const assets = path.join(here, '..', 'assets');
const scripts = fs.readdirSync(assets).filter((f) => f.endsWith('.js') && !/^strings(-[a-z]+)?\.js$/.test(f));
const LANGS = LANGUAGES.map(([c]) => c).filter((c) => c !== 'ru');
const CYRILLIC = /[\u0400-\u04FF]/;
const placeholders = (s) => (s.match(/\{\w+\}/g) || []).slice().sort();

test('every key once, every language filled, placeholders kept', () => {
  const seen = new Set();
  const problems = [];
  for (const [key, values] of STRINGS) {
    if (seen.has(key)) problems.push(`duplicate key: ${key}`);
    seen.add(key);
    // A text whose source is not Russian (the back end's English errors)
    // carries Russian too.
    const want = CYRILLIC.test(key) ? LANGS : [...LANGS, 'ru'];
    assert.deepEqual(Object.keys(values).sort(), want.slice().sort(), `languages of ${key}`);
    const en = placeholders(values.en);
    // The English text may leave out a numbered placeholder of the key (it
    // does not need the number); every other language follows English.
    for (const p of en) if (!placeholders(key).includes(p)) problems.push(`en adds ${p}: ${key}`);
    for (const p of placeholders(key)) if (!/^\{\d+\}$/.test(p) && !en.includes(p)) problems.push(`en drops ${p}: ${key}`);
    for (const lang of Object.keys(values)) {
      const v = values[lang];
      if (typeof v !== 'string' || v.trim() === '') problems.push(`${lang} empty: ${key}`);
      else if (JSON.stringify(placeholders(v)) !== JSON.stringify(en)) problems.push(`${lang} placeholders differ: ${key}`);
    }
  }
  assert.deepEqual(problems, []);
});

test('every text the scripts translate is a key', () => {
  const keys = new Set(STRINGS.map(([k]) => k));
  const missing = [];
  let found = 0;
  for (const file of scripts) {
    const src = fs.readFileSync(path.join(assets, file), 'utf8');
    for (const m of src.matchAll(/\b(?:t|tk|translate)\(\s*(['"])((?:\\.|(?!\1).)*)\1/g)) {
      found++;
      const text = m[2].replace(/\\(.)/g, '$1');
      if (!keys.has(text)) missing.push(`${file}: ${text}`);
    }
  }
  assert.deepEqual(missing, []);
  assert.ok(found > 60, `found only ${found} translated texts`);
});

test('no script builds markup from text', () => {
  for (const file of scripts) {
    const src = fs.readFileSync(path.join(assets, file), 'utf8');
    assert.doesNotMatch(src, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment/, file);
  }
});

test('pages carry no inline script or handler', () => {
  for (const page of ['index.html', 'quick.html', 'hud.html']) {
    const html = fs.readFileSync(path.join(here, '..', page), 'utf8');
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(m[1], /\bsrc=/, `${page}: script without src`);
      assert.equal(m[2].trim(), '', `${page}: inline script`);
    }
    assert.doesNotMatch(html, /\son[a-z]+=/i, `${page}: inline handler`);
  }
});

test('German calls a display "Monitor" everywhere', () => {
  // "Display", "Bildschirm" and "Monitor" side by side read as three
  // different things; DisplayPort is a connector's name.
  const other = STRINGS.filter(([, v]) => /\bDisplays?\b|Bildschirm/.test(v.de.replace(/DisplayPort/g, ''))).map(([, v]) => v.de);
  assert.deepEqual(other, []);
});
