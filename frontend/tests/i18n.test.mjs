import { test } from 'node:test';
import assert from 'node:assert/strict';
import { resolve_language, lookup, fill, translate_error_in, error_key, decimal_in, DICTS } from '../assets/i18n.js';

test('language: stored choice, then the system list by primary subtag, then English', () => {
  const cases = [
    ['pt', ['de-DE'], 'pt'],
    [null, ['pt-BR', 'en'], 'pt'],
    [null, ['sv-SE'], 'en'],
    ['system', ['ja-JP', 'en'], 'ja'],
    ['zh_Hant_TW', ['en'], 'zh'],
    ['KO', [], 'ko'],
    ['xx', ['fr-CA', 'de'], 'fr'],
    [null, ['sv', 'nb', 'ru-RU'], 'ru'],
    [null, [], 'en'],
    [null, undefined, 'en'],
  ];
  for (const [stored, system, want] of cases) assert.equal(resolve_language(stored, system), want, `${stored} / ${system}`);
});

test('lookup falls back to English, then to the Russian key; Russian is its own key', () => {
  const dicts = { en: { 'А': 'A', 'Б': 'B' }, de: { 'А': 'A-de' } };
  assert.equal(lookup('de', 'А', dicts), 'A-de');
  assert.equal(lookup('de', 'Б', dicts), 'B');
  assert.equal(lookup('de', 'В', dicts), 'В');
  assert.equal(lookup('ru', 'Б', dicts), 'Б');
  assert.equal(lookup('en', 'В', dicts), 'В');
});

test('decimals: a comma in the languages that write one, the point elsewhere; whole numbers as they are', () => {
  const cases = [
    ['en', '1.5', '1.5'], ['ja', '23.5', '23.5'], ['zh', '0.0', '0.0'], ['ko', '59.94', '59.94'],
    ['de', '1.5', '1,5'], ['ru', '23.5', '23,5'], ['fr', '0.0', '0,0'], ['es', '59.94', '59,94'], ['pt', '17.7', '17,7'],
    ['de', '60', '60'], ['fr', '—', '—'], ['de', 1.25, '1,25'],
  ];
  for (const [lang, text, want] of cases) assert.equal(decimal_in(lang, text), want, `${lang} ${text}`);
});

test('placeholders: named arguments fill their braces, missing ones stay', () => {
  assert.equal(fill(lookup('en', 'Все режимы ({n})'), { n: 3 }), 'All modes (3)');
  assert.equal(fill(lookup('en', 'Все режимы ({n})'), {}), 'All modes ({n})');
  assert.equal(fill('{a} and {b} and {a}', { a: 0 }), '0 and {b} and 0');
  assert.equal(fill('{constructor}', {}), '{constructor}');
});

test('error texts: numbers become {0}, {1}… for the lookup and come back in place', () => {
  assert.deepEqual(error_key('запись режима: 0x1F, 12 и 0.5'), { key: 'запись режима: {0}, {1} и {2}', values: ['0x1F', '12', '0.5'] });
  const cases = [
    ['en', 'нужно от 2 до 8 точек', '2 to 8 points required'],
    ['en', 'запись режима: 0xe00002c2', 'writing mode: 0xe00002c2'],
    ['en', 'режим 1, цель 2400 вместо 3000', 'mode 1, target 2400 instead of 3000'],
    ['de', 'режим 1, цель 2400 вместо 3000', 'Modus 1, Ziel 2400 statt 3000'],
    ['en', 'путь к программе не в UTF-8', 'app path is not valid UTF-8'],
    ['ja', 'температура 20-110 °C, доля 0-100 %', '温度 20-110 °C、割合 0-100 %'],
    ['ru', 'нужно от 2 до 8 точек', 'нужно от 2 до 8 точек'],
    ['de', 'not available on this macOS: CGSConfigureDisplayMode', 'unter dieser macOS-Version nicht verfügbar: CGSConfigureDisplayMode'],
    ['ru', 'not available on this macOS: CGSConfigureDisplayMode', 'недоступно в этой версии macOS: CGSConfigureDisplayMode'],
    ['en', 'CoreGraphics error 1001', 'CoreGraphics error 1001'],
    ['fr', 'отменено', 'annulé'],
  ];
  for (const [lang, text, want] of cases) assert.equal(translate_error_in(lang, text), want, `${lang}: ${text}`);
});

test('every language has a dictionary; Russian holds only the texts whose source is not Russian', () => {
  assert.deepEqual(Object.keys(DICTS).sort(), ['de', 'en', 'es', 'fr', 'ja', 'ko', 'pt', 'ru', 'zh']);
  assert.equal(DICTS.ru['Настройки'], undefined);
  assert.ok(Object.keys(DICTS.ru).length > 0);
  assert.deepEqual(Object.keys(DICTS.ru).filter((k) => /[\u0400-\u04FF]/.test(k)), []);
});
