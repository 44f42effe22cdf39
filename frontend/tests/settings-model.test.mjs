// The settings pages' rules: refused choices undone, quick sections, the
// indicator's colour picker and looks, the override card's size field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  commit, prefs_store, without_fans, with_quick_section, awake_status, awake_minutes_label, picker_choice, look_patch, look_active, LOOKS, TINT_PRESETS,
  BG_PRESETS, hex_to_int, int_to_hex, parse_sizes, sizes_text,
} from '../assets/settings-model.js';

// The General page read the preferences, then the cooling card chose a
// fixed 70 % ("fan_apply"): turning launch at login on must not send the
// older fan mode back, and the page then holds the record as stored.
test('a General save leaves the fan fields to the back end and shows them as stored', async () => {
  const stored = {
    autostart: false, autostart_asked: false, presence: 'both', remember: true, combined: true,
    fan_mode: 'auto', fan_profile: 'balanced', fan_manual: 50, fan_custom: '50:0,65:25,75:55,85:100',
  };
  const page = { ...stored };  // "prefs_get" as the page was built
  Object.assign(stored, { fan_mode: 'manual', fan_manual: 70 });  // "fan_apply" manual 70
  const sent = [];
  let shown = null;
  // "prefs_set": the fields the record names replace the stored ones.
  const save = async (rec) => {
    sent.push(rec);
    Object.assign(stored, rec);
    return { ...stored };
  };
  const store = prefs_store(page, save, (e) => assert.fail(e));
  store.watch((p) => { shown = { ...p }; });
  await store.save({ autostart: true, autostart_asked: true });
  assert.deepEqual(sent, [{ autostart: true, autostart_asked: true, presence: 'both', remember: true, combined: true }]);
  assert.deepEqual([stored.fan_mode, stored.fan_manual], ['manual', 70]);
  assert.deepEqual(page, stored, 'the reply is taken in');
  assert.deepEqual(shown, stored);

  // Refused: the change is undone on the page and the failure told.
  const failures = [];
  const refused = prefs_store(page, () => Promise.reject('disk full'), (e) => failures.push(e));
  await refused.save({ remember: false });
  assert.equal(page.remember, true);
  assert.deepEqual(failures, ['disk full']);
  assert.equal(without_fans(page).fan_mode, undefined);
  assert.equal(page.fan_mode, 'manual', 'the page\'s record is left as it is');
});

test('a refused choice is undone; a later change made meanwhile stays', async () => {
  const prefs = { autostart: false, autostart_asked: false, presence: 'both' };
  const sent = [];
  let redraws = 0;
  const refuse = (rec) => {
    sent.push({ ...rec });
    return Promise.reject('disk full');
  };
  await assert.rejects(commit(prefs, { autostart: true, autostart_asked: true }, refuse, () => redraws++), /disk full/);
  assert.deepEqual(sent, [{ autostart: true, autostart_asked: true, presence: 'both' }], 'the whole record goes out at once');
  assert.deepEqual(prefs, { autostart: false, autostart_asked: false, presence: 'both' });
  assert.equal(redraws, 1);

  // The user picked again while the refused save was on its way.
  let release;
  const slow = () => new Promise((_, reject) => { release = () => reject('busy'); });
  const first = commit(prefs, { presence: 'dock' }, slow, () => {});
  prefs.presence = 'hidden';
  release();
  await assert.rejects(first);
  assert.equal(prefs.presence, 'hidden');

  const keys = { colors: [1, 2] };
  await assert.rejects(commit(keys, { colors: [3, 4] }, refuse));
  assert.deepEqual(keys.colors, [1, 2], 'arrays compared by value');
  assert.equal(await commit(keys, { colors: [5, 6] }, async (r) => r.colors[0]), 5);
  assert.deepEqual(keys.colors, [5, 6]);
});

test('quick sections: one flag set, the rest of the stored object kept', () => {
  for (const stored of [null, 'oops', [1], 3]) assert.equal(with_quick_section(stored, 'volume', false), '{"volume":false}');
  assert.deepEqual(JSON.parse(with_quick_section({ volume: false, awake: false }, 'volume', true)), { volume: true, awake: false });
});

test('keep-awake texts', () => {
  assert.equal(awake_status({ on: false, until: 99 }), '');
  assert.equal(awake_status({ on: true, until: 0 }), 'On until you turn it off');
  const at = new Date(2026, 11, 12, 7, 5).getTime() / 1000;
  assert.equal(awake_status({ on: true, until: at }), 'Turns off at 07:05');
  assert.deepEqual([0, 30, 60, 120, 480].map(awake_minutes_label), ['Until I turn it off', '30 min', '1 h', '2 h', '8 h']);
});

test('colours: the picker marks fixed choices, presets by their pair, else custom', () => {
  const blue = [0x007aff, 0x0a84ff];
  const cases = [
    ['auto', blue, 'auto'],
    ['accent', [1, 2], 'accent'],
    ['custom', blue, 'Синий'],
    ['custom', [0x0a84ff, 0x007aff], 'custom'],
    ['custom', [0x007aff, 0x0a84fe], 'custom'],
  ];
  for (const [kind, pair, want] of cases) assert.equal(picker_choice(kind, pair, TINT_PRESETS), want, `${kind} ${pair}`);
  assert.equal(picker_choice('custom', [0xdcebff, 0x0b2545], BG_PRESETS), 'Океан');
  assert.equal(int_to_hex(0x0b2545), '#0b2545');
  assert.equal(hex_to_int('#0A84FF'), 0x0a84ff);
});

test('a look sets both colour pairs and marks itself active', () => {
  const ocean = LOOKS.find(([n]) => n === 'Океан');
  const patch = look_patch(ocean);
  assert.deepEqual(patch, { tint: 'custom', colors: [0x0a84ff, 0x64d2ff], bg: 'custom', bg_colors: [0xdcebff, 0x0b2545] });
  const settings = { tint: 'auto', colors: [0, 0], bg: 'system', bg_colors: [0, 0], ...patch };
  assert.deepEqual(LOOKS.filter((l) => look_active(settings, l)).map(([n]) => n), ['Океан']);
  assert.equal(look_active({ ...settings, bg: 'match' }, ocean), false);
  assert.equal(look_active({ ...settings, colors: [0x0a84ff, 0x64d2fe] }, ocean), false);
});

test('override sizes: only whole WxH tokens of 3 to 5 digits', () => {
  const cases = [
    ['2560x1440, 1920X1080 3840x2160px 12x34', [[2560, 1440], [1920, 1080]]],
    ['', []],
    ['  1280x720,,\n\t3008x1692 ', [[1280, 720], [3008, 1692]]],
    ['100000x200 640x480x2 x480 800×600 16384x16384', [[16384, 16384]]],
  ];
  for (const [text, want] of cases) assert.deepEqual(parse_sizes(text), want, JSON.stringify(text));
  assert.equal(sizes_text([[1280, 720], [2560, 1440]]), '1280x720, 2560x1440');
  assert.deepEqual(parse_sizes(sizes_text([[1280, 720], [2560, 1440]])), [[1280, 720], [2560, 1440]]);
});
