// Every error text the back end can send to a page reaches the user in the
// page's language: the texts written out in the C++ sources are found there,
// and the texts the back end puts together are checked from samples.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { translate_error_in, error_key, LANGUAGES, DICTS } from '../assets/i18n.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, '..', '..', 'src');
const LANGS = LANGUAGES.map(([c]) => c);
const CYRILLIC = /[\u0400-\u04FF]/;

// Decoding errors of a malformed request: a page that sends what the command
// table says never meets them, so they stay the developer's English.
const DECODING = /^(missing field|invalid (type|value|length)|unknown variant|duplicate field)/;

// Files whose named text constants are all error texts.
const ERROR_CONSTANTS = ['ddc.cpp', 'helper_client.cpp', 'fan_control.h'];

// Error texts written out whole in the back end's sources: Err("…"),
// not_available("…") (shown after its fixed prefix) and the named error
// constants.
function source_texts() {
  const out = new Set();
  for (const file of fs.readdirSync(src).filter((f) => /\.(cpp|h)$/.test(f))) {
    const code = fs.readFileSync(path.join(src, file), 'utf8');
    for (const m of code.matchAll(/\bErr\("((?:[^"\\]|\\.)*)"\)/g)) out.add(m[1]);
    for (const m of code.matchAll(/not_available\("((?:[^"\\]|\\.)*)"\)/g)) out.add(`not available on this macOS: ${m[1]}`);
    if (ERROR_CONSTANTS.includes(file)) {
      for (const m of code.matchAll(/const char\*(?: const)? \w+ = "((?:[^"\\]|\\.)*)";/g)) out.add(m[1]);
    }
    for (const m of code.matchAll(/kEnableFunction = "(\w+)"/g)) out.add(`not available on this macOS: ${m[1]}`);
  }
  return [...out].map((s) => s.replace(/\\"/g, '"')).filter((s) => !DECODING.test(s));
}

// Texts the back end builds from parts, as they arrive.
const BUILT = [
  'display 3 has no mode 117',
  'mode 1920×1080 is not available on this monitor',
  'at most 8 profiles per monitor',
  'virtual display exposes no HiDPI 1920x1080 mode',
  'CoreGraphics error 1001',
  'CoreGraphics error -1',
  'I/O error 0xe00002c2',
  'Permission denied (os error 13)',
  'No such file or directory (os error 2)',
  'запись режима: 0xe00002c2',
  'режим 1, цель 2400 вместо 3000',
  'помощник установлен, но не отвечает (лог: /var/log/quillhaven-helper.log)',
  'команда не распознана',
  'Failed to fetch',
];

test('every error text of the back end has an entry in all nine languages', () => {
  const texts = [...source_texts(), ...BUILT];
  assert.ok(texts.length > 40, `found only ${texts.length} texts`);
  assert.ok(texts.includes('monitor did not answer DDC (unsupported or busy)'));
  const missing = [];
  for (const text of texts) {
    const { key } = error_key(text);
    const russian_source = CYRILLIC.test(key);
    for (const lang of LANGS) {
      if (lang === 'ru' && russian_source) continue;
      if (DICTS[lang]?.[key] == null) missing.push(`${lang}: ${key}`);
    }
  }
  assert.deepEqual(missing, []);
});

test('error texts come back translated with their numbers in place', () => {
  const cases = [
    ['ru', 'monitor did not answer DDC (unsupported or busy)', 'монитор не ответил по DDC (не поддерживает или занят)'],
    ['de', 'monitor did not answer DDC (unsupported or busy)', 'Monitor hat über DDC nicht geantwortet (nicht unterstützt oder belegt)'],
    ['ja', 'CoreGraphics error -1', 'CoreGraphics エラー -1'],
    ['fr', 'display 3 has no mode 117', 'l’écran 3 n’a pas de mode 117'],
    ['ru', 'not available on this macOS: IOAVServiceWriteI2C', 'недоступно в этой версии macOS: IOAVServiceWriteI2C'],
    ['es', 'I/O error 0xe00002c2', 'error de E/S 0xe00002c2'],
    ['ko', 'at most 8 profiles per monitor', '모니터당 프로필은 최대 8개입니다'],
    ['en', 'stream did not contain valid UTF-8', 'the helper’s answer is not valid UTF-8'],
    ['ru', 'запись цели: 0x1', 'запись цели: 0x1'],
    // Unknown texts are shown as they came.
    ['de', 'something new 42', 'something new 42'],
  ];
  for (const [lang, text, want] of cases) assert.equal(translate_error_in(lang, text), want, `${lang}: ${text}`);
});

test('a text joined from several failures is translated part by part', () => {
  const joined = 'done on 1; Studio 27: monitor did not answer DDC (unsupported or busy); warm light: not available on this macOS: Night Shift';
  assert.equal(
    translate_error_in('de', joined),
    'angewendet auf 1; Studio 27: Monitor hat über DDC nicht geantwortet (nicht unterstützt oder belegt); warmes Licht: unter dieser macOS-Version nicht verfügbar: Night Shift',
  );
  assert.equal(translate_error_in('pt', 'Studio: no such thing; other'), 'Studio: no such thing; other');
});
