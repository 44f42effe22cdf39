// The theme rules: migration of the older keys, the theme in force, custom
// colours, style codes, the family list against the style sheet, and the
// editor's own rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import '../theme-boot.js';
import { FAMILIES, FAMILY_NAMES, THEME_IDS, OFFERED_FAMILIES, OFFERED_THEME_IDS, theme_name } from '../assets/theme-data.js';
import { style_code, read_style_code } from '../assets/theme-codes.js';
import {
  hsl_hex, hue_of, read_colour_input, shade_type, style_tone, next_style_name, saved_style, apply_patch, in_its_slot,
} from '../assets/theme-editor-model.js';

const rules = globalThis.TessaronTheme;
const here = path.dirname(fileURLToPath(import.meta.url));

function store(initial = {}) {
  const data = new Map(Object.entries(initial));
  return { data, get: (k) => (data.has(k) ? data.get(k) : null), set: (k, v) => data.set(k, String(v)) };
}

// ---- migration ----

test('migration of the older single-theme keys', () => {
  const custom = JSON.stringify({ name: 'Old', accent: '#AABBCC', bgType: 'dark', bgColor: null });
  const cases = [
    ['fresh install writes nothing', {}, {}],
    ['qh-mode present: older keys ignored', { 'qh-mode': 'light', 'qh-theme': 'dark-nord' }, {}],
    ['oled id, no system key', { 'qh-theme': 'oled-nord' }, { 'qh-mode': 'dark', 'qh-pref-dark': 'dark-nord', 'qh-oled': '1' }],
    ['system on with a light id', { 'qh-theme': 'light-sepia', 'qh-theme-system': '1' },
      { 'qh-mode': 'system', 'qh-pref-light': 'light-sepia', 'qh-oled': '0' }],
    ['system key alone follows the system', { 'qh-theme-system': '1' }, { 'qh-mode': 'system', 'qh-pref-dark': 'dark-slate', 'qh-oled': '0' }],
    ['system key "0" without a theme', { 'qh-theme-system': '0' }, { 'qh-mode': 'dark', 'qh-pref-dark': 'dark-slate', 'qh-oled': '0' }],
    ['invalid theme becomes dark-slate', { 'qh-theme': 'Light-Slate!', 'qh-theme-system': '0' },
      { 'qh-mode': 'dark', 'qh-pref-dark': 'dark-slate', 'qh-oled': '0' }],
    ['light custom style goes to the light side', { 'qh-theme': 'light-amber', 'qh-theme-custom': custom },
      { 'qh-mode': 'light', 'qh-pref-light': 'light-amber', 'qh-oled': '0',
        'qh-custom-light': JSON.stringify({ name: 'Old', accent: '#aabbcc', bgType: 'dark', bgColor: null }) }],
    ['custom style under the system goes dark', { 'qh-theme': 'light-amber', 'qh-theme-system': '1', 'qh-theme-custom': custom },
      { 'qh-mode': 'system', 'qh-pref-light': 'light-amber', 'qh-oled': '0',
        'qh-custom-dark': JSON.stringify({ name: 'Old', accent: '#aabbcc', bgType: 'dark', bgColor: null }) }],
    ['an invalid custom style is not carried', { 'qh-theme': 'dark-sage', 'qh-theme-custom': '{"accent":"red"}' },
      { 'qh-mode': 'dark', 'qh-pref-dark': 'dark-sage', 'qh-oled': '0' }],
  ];
  for (const [name, before, written] of cases) {
    const s = store(before);
    rules.migrate(s.get, s.set);
    const added = Object.fromEntries([...s.data].filter(([k]) => !(k in before)));
    assert.deepEqual(added, written, name);
    for (const k of Object.keys(before)) assert.equal(s.get(k), before[k], `${name}: ${k} kept`);
  }
});

test('migration runs once: a second pass changes nothing', () => {
  const s = store({ 'qh-theme': 'oled-nord' });
  rules.migrate(s.get, s.set);
  const first = new Map(s.data);
  s.set('qh-pref-dark', 'dark-sage');
  assert.equal(rules.migrate(s.get, s.set), false);
  assert.equal(s.get('qh-pref-dark'), 'dark-sage');
  assert.equal(first.get('qh-mode'), 'dark');
});

// ---- state ----

test('stored values fall back field by field', () => {
  const s = store({
    'qh-mode': 'dusk', 'qh-pref-light': 'dark-nord', 'qh-pref-dark': 'light-nord', 'qh-oled': 'yes',
    'qh-custom-light': '{"name":"","bgColor":"#FDF6E3","bgType":"sunny"}', 'qh-custom-dark': '{"name":"x"}',
    'qh-presets': JSON.stringify([
      { id: 'a', name: 'ok', theme: 'dark-nord', accent: 'blue', bgMode: 'weird', bgColor: '#ABCDEF', slot: 'left' },
      { id: 7, name: 'number id', theme: 'dark-nord' },
      { id: 'b', name: 'bad theme', theme: 'nord' },
      null,
    ]),
    'qh-night-dark': 'true',
  });
  assert.deepEqual(rules.read_state(s.get), {
    mode: 'system', prefLight: 'light-slate', prefDark: 'dark-slate', oled: false,
    customLight: { name: 'Свой стиль', accent: null, bgType: 'auto', bgColor: '#fdf6e3' },
    customDark: null,
    presets: [{ id: 'a', name: 'ok', theme: 'dark-nord', accent: null, bgMode: 'theme', bgColor: '#abcdef', slot: null }],
    night: false,
  });
  assert.deepEqual(rules.read_state(store({ 'qh-presets': '{not json' }).get).presets, []);
});

test('the theme in force', () => {
  const base = { mode: 'system', prefLight: 'light-sepia', prefDark: 'dark-amber', oled: false, night: false,
    customLight: { name: 'L' }, customDark: { name: 'D' } };
  // [patch, env, theme, dark custom]
  const cases = [
    [{}, { systemDark: false }, 'light-sepia', false],
    [{}, { systemDark: true }, 'dark-amber', true],
    [{ mode: 'light' }, { systemDark: true }, 'light-sepia', false],
    [{ mode: 'dark' }, { systemDark: false }, 'dark-amber', true],
    [{ mode: 'dark', oled: true }, {}, 'oled-amber', true],
    [{ mode: 'light', oled: true }, {}, 'light-sepia', false],
    [{ mode: 'light', night: true }, { warm: true }, 'dark-amber', true],
    [{ mode: 'light', night: true }, { warm: false }, 'light-sepia', false],
    [{ mode: 'light', night: false }, { warm: true }, 'light-sepia', false],
    [{ prefDark: 'oled-nord', mode: 'dark', oled: true }, {}, 'oled-nord', true],
  ];
  for (const [patch, env, id, dark] of cases) {
    const state = { ...base, ...patch };
    const label = JSON.stringify([patch, env]);
    assert.equal(rules.theme_in_force(state, env), id, label);
    assert.equal(rules.custom_in_force(state, env).name, dark ? 'D' : 'L', label);
  }
});

test('state_entries writes every key back in the form it is read', () => {
  const s = store({ 'qh-mode': 'dark', 'qh-pref-dark': 'dark-sage', 'qh-oled': '1', 'qh-night-dark': '1',
    'qh-custom-dark': '{"name":"n","accent":"#112233","bgType":"oled","bgColor":null}' });
  const state = rules.read_state(s.get);
  const again = store();
  for (const [k, v] of rules.state_entries(state)) again.set(k, v);
  assert.deepEqual(rules.read_state(again.get), state);
  assert.equal(again.data.size, 8);
});

// ---- colours ----

test('mixing toward a target, rounding and clamping', () => {
  const cases = [
    ['#fdf6e3', '#000000', 0.04, '#f3ecda'],
    ['#1a1b26', '#ffffff', 0.18, '#43444d'],
    ['#808080', '#000000', 0.12, '#717171'],
    ['#ffffff', '#ffffff', 0.5, '#ffffff'],
    ['#ABCDEF', '#000000', 0, '#abcdef'],
    ['red', '#000000', 0.5, 'red'],
    ['#12345', '#000000', 0.5, '#12345'],
  ];
  for (const [c, target, share, want] of cases) assert.equal(rules.mix(c, target, share), want, `${c} ${share}`);
  assert.equal(rules.luminance('#ffffff'), 1);
  assert.equal(rules.luminance('#000000'), 0);
  assert.ok(Math.abs(rules.luminance('#808080') - 128 / 255) < 1e-9);
});

test('custom style properties', () => {
  const none = rules.custom_props(null, 'light-slate');
  assert.equal(Object.keys(none).length, 12);
  assert.ok(Object.values(none).every((v) => v === null));

  const light = rules.custom_props({ accent: '#3B82F6', bgType: 'auto', bgColor: '#fdf6e3' }, 'light-slate');
  assert.deepEqual(light, {
    '--accent': '#3b82f6', '--accent-hover': '#3472d8', '--accent-glow': 'rgba(59, 130, 246, 0.15)', '--row-selected': 'rgba(59, 130, 246, 0.18)',
    '--bg-primary': '#fdf6e3', '--bg-secondary': '#f3ecda', '--bg-tertiary': '#e9e2d1', '--bg-hover': '#dfd8c8', '--border-color': '#cfcaba',
    '--text-primary': '#1f2329', '--text-secondary': '#5a616c', '--text-muted': '#8a919c',
  });

  // "auto" under a dark theme mixes toward white and takes light text.
  const dark = rules.custom_props({ accent: null, bgType: 'auto', bgColor: '#1a1b26' }, 'oled-nord');
  assert.equal(dark['--accent'], null);
  assert.deepEqual([dark['--bg-secondary'], dark['--border-color'], dark['--text-primary'], dark['--text-muted']],
    ['#23242f', '#43444d', '#f2f3f5', '#6a6f77']);

  const oled = rules.custom_props({ accent: null, bgType: 'oled', bgColor: '#000000' }, 'light-slate');
  assert.deepEqual([oled['--bg-primary'], oled['--bg-secondary'], oled['--bg-tertiary'], oled['--bg-hover'], oled['--border-color'], oled['--text-primary']],
    ['#000000', '#0a0a0a', '#121212', '#1c1c1c', '#242424', '#f2f3f5']);
});

test('paint sets the theme and removes what the style does not set', () => {
  const props = new Map([['--accent', '#000000'], ['--bg-primary', '#111111']]);
  const el = {
    attrs: {},
    setAttribute(k, v) { this.attrs[k] = v; },
    style: { setProperty: (k, v) => props.set(k, v), removeProperty: (k) => props.delete(k) },
  };
  rules.paint(el, 'dark-sage', { accent: '#22c55e', bgType: 'auto', bgColor: null });
  assert.equal(el.attrs['data-theme'], 'dark-sage');
  assert.equal(props.get('--accent'), '#22c55e');
  assert.equal(props.has('--bg-primary'), false);
});

test('interface scale and font size are clamped; unreadable is 100', () => {
  const cases = [
    [{}, { scale: 100, font: 100 }],
    [{ 'qh-zoom': '20', 'qh-font-scale': '500' }, { scale: 50, font: 200 }],
    [{ 'qh-zoom': 'big', 'qh-font-scale': '' }, { scale: 100, font: 100 }],
    [{ 'qh-zoom': '125', 'qh-font-scale': '80' }, { scale: 125, font: 80 }],
    [{ 'qh-zoom': 'Infinity', 'qh-font-scale': '69' }, { scale: 100, font: 70 }],
  ];
  for (const [stored, want] of cases) assert.deepEqual(rules.read_scale(store(stored).get), want, JSON.stringify(stored));
});

// ---- style codes ----

test('style codes: every theme round-trips', () => {
  const shapes = [
    { accent: '#5e81ac', bgMode: 'theme', bgColor: null, slot: 'dark' },
    { accent: null, bgMode: 'light', bgColor: '#fdf6e3', slot: 'light' },
    { accent: '#e11d48', bgMode: 'oled', bgColor: '#000000', slot: null },
    { accent: '#abcdef', bgMode: 'dark', bgColor: '#1a1b26', slot: null },
  ];
  assert.equal(OFFERED_THEME_IDS.length, OFFERED_FAMILIES.length * 3);
  for (const theme of OFFERED_THEME_IDS) {
    for (const shape of shapes) {
      const style = { theme, ...shape };
      assert.deepEqual(read_style_code(style_code(style)), style, theme);
    }
  }
  assert.equal(style_code({ theme: 'dark-nord', accent: '#5e81ac', bgMode: 'theme', bgColor: null, slot: 'dark' }), 'TMT-dark_nord-5e81ac-T-none-D');
});

test('style codes: lenient parts', () => {
  const cases = [
    ['TMT-light_slate-zz-X-none', { theme: 'light-slate', accent: null, bgMode: 'theme', bgColor: null, slot: null }],
    ['  TMT-dark_terra-#ABCDEF-O-#000000-L\n', { theme: 'dark-terra', accent: '#abcdef', bgMode: 'oled', bgColor: '#000000', slot: 'light' }],
    ['oled_sage-none-D-1a1b26-Q', { theme: 'oled-sage', accent: null, bgMode: 'dark', bgColor: '#1a1b26', slot: null }],
  ];
  for (const [code, want] of cases) assert.deepEqual(read_style_code(code), want, code);
});

test('style codes: damaged or hostile codes are refused', () => {
  const refused = [
    '', '   ', 'TMT-', 'TMT-light_slate', 'TMT-light_slate-none-T', 'TMT-light-slate-none-T-none-N',
    'TMT-light_neon-none-T-none-N', 'TMT-LIGHT_SLATE-none-T-none-N', 'TMT-grey_slate-none-T-none-N',
    'TMT-light_slate-none-T-none-N-extra', 'TMT-light_slate-none-T-none-N'.padEnd(200, 'x'),
    'TMT-light_slate-<img>-T-none-N\u0000', 'TMT-light_slate-no\u2028ne-T-none-N', 'TMT-light_slate-00ff00-L-ffffff-L ; drop',
    'TMT-__proto__-none-T-none-N', 'TMT-light_constructor-none-T-none-N',
    null, undefined, 42, { theme: 'light-slate' },
  ];
  for (const code of refused) assert.equal(read_style_code(code), null, JSON.stringify(code));
});

// ---- families ----

test('willow: painted when stored, neither offered in the editor nor read from a code', () => {
  assert.deepEqual(OFFERED_FAMILIES.map((f) => f.name),
    ['slate', 'nord', 'midnight', 'dracula', 'sepia', 'evergreen', 'amber', 'sakura', 'terra', 'indigo', 'sage']);
  assert.ok(FAMILY_NAMES.includes('willow'), 'the style sheet keeps its blocks (checked below)');
  for (const code of ['TMT-dark_willow-none-T-none-N', 'TMT-light_willow-2563eb-L-f4f5f7-L', 'oled_willow-none-O-000000-D']) {
    assert.equal(read_style_code(code), null, code);
  }

  // [stored keys, theme in force with a dark system appearance]
  const cases = [
    [{ 'qh-mode': 'dark', 'qh-pref-dark': 'dark-willow' }, 'dark-willow'],
    [{ 'qh-mode': 'dark', 'qh-pref-dark': 'dark-willow', 'qh-oled': '1' }, 'oled-willow'],
    [{ 'qh-mode': 'light', 'qh-pref-light': 'light-willow' }, 'light-willow'],
    [{ 'qh-theme': 'oled-willow' }, 'oled-willow'],
  ];
  for (const [stored, id] of cases) {
    const s = store(stored);
    rules.migrate(s.get, s.set);
    assert.equal(rules.theme_in_force(rules.read_state(s.get), { systemDark: true }), id, JSON.stringify(stored));
  }
});

test('the style sheet has a block for every family and no other', () => {
  const css = fs.readFileSync(path.join(here, '..', 'assets', 'themes.css'), 'utf8') + fs.readFileSync(path.join(here, '..', 'assets', 'ui.css'), 'utf8');
  const blocks = [...css.replace(/\/\*[\s\S]*?\*\//g, '').matchAll(/([^{}]+)\{([^}]*)\}/g)].map(([, sel, body]) => ({
    ids: [...sel.matchAll(/\[data-theme="([^"]+)"\]/g)].map((m) => m[1]),
    props: new Set([...body.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1])),
  }));
  const defined = (id, prop) => blocks.some((b) => b.ids.includes(id) && b.props.has(prop));
  const missing = [];
  for (const f of FAMILY_NAMES) {
    for (const p of ['--bg-primary', '--bg-secondary', '--text-primary', '--accent']) {
      for (const id of [`light-${f}`, `dark-${f}`]) if (!defined(id, p)) missing.push(`${id} ${p}`);
    }
    for (const p of ['--text-primary', '--accent']) if (!defined(`oled-${f}`, p)) missing.push(`oled-${f} ${p}`);
  }
  assert.deepEqual(missing, []);
  const strays = blocks.flatMap((b) => b.ids).filter((id) => !THEME_IDS.includes(id));
  assert.deepEqual(strays, []);
});

test('theme names', () => {
  const cases = [
    ['light-slate', 'Daylight'], ['oled-slate', 'OLED Slate'], ['light-midnight', 'Neon Morning'], ['oled-midnight', 'OLED Midnight'],
    ['dark-dracula', 'Dracula'], ['light-nord', 'Nord Light'], ['dark-terra', 'Terra Dark'], ['oled-indigo', 'OLED Indigo'],
    ['light-willow', 'Willow Light'], ['oled-willow', 'OLED Willow'], ['dark-neon', 'dark-neon'], ['constructor', 'constructor'],
  ];
  for (const [id, name] of cases) assert.equal(theme_name(id), name, id);
});

// ---- editor rules ----

test('hue conversions', () => {
  assert.equal(hsl_hex(0, 85, 55), '#ee2b2b');
  assert.equal(hsl_hex(120, 85, 55), '#2bee2b');
  assert.equal(hsl_hex(360, 85, 55), '#ee2b2b');
  for (const h of [0, 30, 95, 180, 222, 300, 359]) assert.ok(Math.abs(hue_of(hsl_hex(h, 85, 55)) - h) <= 1, `hue ${h}`);
  assert.equal(hue_of('#808080'), 0);
  assert.equal(hue_of(null), 0);
});

test('typed colours and the background type they give', () => {
  assert.deepEqual(['9444D6', '#9444d6', ' #ABCDEF ', '#12345', 'zzzzzz', '##123456', ''].map(read_colour_input),
    ['#9444d6', '#9444d6', '#abcdef', null, null, null, null]);
  // Shades by their list, black as OLED, any other colour by its lightness:
  // a light colour mixed toward white would lose its borders.
  assert.deepEqual(['#fdf6e3', '#FFFFFF', '#000000', '#1a1b26', '#ffeedd', '#202020'].map(shade_type),
    ['light', 'light', 'oled', 'dark', 'light', 'dark']);
});

test('tone of a style', () => {
  const cases = [
    ['#fdf6e3', 'dark', 'dark-slate', 'light'],
    ['#1a1b26', 'light', 'light-slate', 'dark'],
    ['#808080', 'auto', 'dark-slate', 'light'],
    [null, 'light', 'dark-slate', 'light'],
    [null, 'oled', 'light-slate', 'dark'],
    [null, 'dark', 'light-slate', 'dark'],
    [null, 'auto', 'light-sage', 'light'],
    [null, 'theme', 'oled-sage', 'dark'],
  ];
  for (const [bg, type, theme, want] of cases) assert.equal(style_tone(bg, type, theme), want, `${bg} ${type} ${theme}`);
});

test('generated style names skip the taken ones, ignoring case', () => {
  const named = (...names) => names.map((name) => ({ name }));
  assert.equal(next_style_name([], 'Стиль'), 'Стиль #1');
  assert.equal(next_style_name(named('Стиль #1'), 'Стиль'), 'Стиль #2');
  assert.equal(next_style_name(named('стиль #1', 'СТИЛЬ #2', 'Стиль #4'), 'Стиль'), 'Стиль #3');
});

test('saving and applying a style', () => {
  const pv = { name: 'Мой стиль', accent: '#22c55e', bgType: 'auto', bgColor: '#fdf6e3' };
  const saved = saved_style({ id: 'abc1234', name: 'x'.repeat(50), theme: 'light-sage', preview: pv, slot: 'light' });
  assert.deepEqual(saved, { id: 'abc1234', name: 'x'.repeat(40), theme: 'light-sage', accent: '#22c55e', bgMode: 'light', bgColor: '#fdf6e3', slot: 'light' });
  assert.equal(saved_style({ id: 'i', name: 'n', theme: 'dark-sage', preview: { ...pv, bgColor: '#1a1b26' }, slot: null }).bgMode, 'dark');
  assert.equal(saved_style({ id: 'i', name: 'n', theme: 'dark-sage', preview: null, slot: null }).bgMode, 'theme');

  const cases = [
    [{ theme: 'oled-nord', accent: '#5e81ac', bgMode: 'theme', bgColor: null, slot: null },
      { prefDark: 'dark-nord', oled: true, customDark: { name: 'S', accent: '#5e81ac', bgType: 'auto', bgColor: null }, mode: 'dark' }],
    [{ theme: 'light-amber', accent: null, bgMode: 'light', bgColor: '#fdf6e3', slot: null },
      { prefLight: 'light-amber', customLight: { name: 'S', accent: null, bgType: 'light', bgColor: '#fdf6e3' }, mode: 'light' }],
    [{ theme: 'dark-sage', accent: null, bgMode: 'theme', bgColor: null, slot: 'light' },
      { prefDark: 'dark-sage', customLight: null, mode: 'light' }],
  ];
  for (const [style, want] of cases) {
    const full = { id: 'i', name: 'S', ...style };
    const patch = apply_patch(full);
    assert.deepEqual(patch, want, style.theme);
    const state = { customLight: null, customDark: null, ...patch };
    assert.equal(in_its_slot(full, state), !!(style.accent || style.bgColor), style.theme);
  }
});
