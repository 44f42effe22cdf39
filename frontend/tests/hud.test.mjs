// The minimal indicator: what one "hud" event makes of the pill.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hud_view, HUD_ICONS } from '../assets/hud-view.js';

const base = { kind: 'volume', pct: 50, muted: false, label: '', tint: 'auto', colors: ['#000000', '#FFFFFF'], bg: 'system', bg_colors: ['#000000', '#000000'], alpha: [100, 100, 100] };
const light = { dark: false, accent: '#4c5699' };
const dark = { dark: true, accent: '#858bba' };
const view = (patch, env = light) => hud_view({ ...base, ...patch }, env);

test('level and icon', () => {
  const cases = [
    [{ pct: 40, muted: true }, 0, 'muted'],
    [{ pct: 0 }, 0, 'muted'],
    [{ pct: 50, label: 'AirPods Pro' }, 50, 'headphones'],
    [{ pct: 50, label: 'Наушники Jabra' }, 50, 'headphones'],
    [{ pct: 2, label: 'HEADSET' }, 2, 'headphones'],
    [{ pct: 33 }, 33, 'speaker0'],
    [{ pct: 34 }, 34, 'speaker1'],
    [{ pct: 66 }, 66, 'speaker1'],
    [{ pct: 67 }, 67, 'speaker2'],
    [{ pct: 140 }, 100, 'speaker2'],
    [{ pct: -5 }, 0, 'muted'],
    [{ pct: 'x' }, 0, 'muted'],
    [{ kind: 'brightness', pct: 49 }, 49, 'sunMin'],
    [{ kind: 'brightness', pct: 50 }, 50, 'sun'],
    [{ kind: 'brightness', pct: 0, label: 'AirPods' }, 0, 'sunMin'],
  ];
  for (const [patch, level, icon] of cases) {
    const v = view(patch);
    assert.deepEqual([v.level, v.icon], [level, icon], JSON.stringify(patch));
    assert.ok(HUD_ICONS[v.icon].length >= 1);
  }
  assert.equal(view({ kind: 'brightness', pct: 50 }).sun, 0.9);
  assert.equal(view({ kind: 'brightness', pct: 100 }).kind, 'brightness');
});

test('tint by kind and appearance', () => {
  assert.equal(view({ tint: 'auto' }).tint, null);
  assert.equal(view({ tint: 'accent' }, dark).tint, '#858bba');
  assert.equal(view({ tint: 'custom', colors: ['#12ab34', '#FF0000'] }).tint, '#12ab34');
  assert.equal(view({ tint: 'custom', colors: ['#12ab34', '#FF0000'] }, dark).tint, '#FF0000');
  for (const colors of [['#12ab3', '#FF0000'], ['red', 'red'], ['#12ab34ff', '#000000'], null, []]) {
    assert.equal(view({ tint: 'custom', colors }).tint, null, JSON.stringify(colors));
  }
});

test('background, ink and wash', () => {
  const white = view({ bg: 'custom', bg_colors: ['#FFFFFF', '#000000'] });
  assert.deepEqual([white.bg, white.ink, white.wash], ['', 'dark', 'color-mix(in srgb, #FFFFFF 85%, transparent)']);
  const night = view({ bg: 'custom', bg_colors: ['#FFFFFF', '#203040'] }, dark);
  assert.deepEqual([night.ink, night.wash], ['light', 'color-mix(in srgb, #203040 85%, transparent)']);
  const bad = view({ bg: 'custom', bg_colors: ['white', '#000000'] });
  assert.deepEqual([bad.bg, bad.ink, bad.wash], ['', '', null]);
  const match = view({ bg: 'match' });
  assert.deepEqual([match.bg, match.ink, match.wash], ['', '', 'color-mix(in srgb, var(--hud-tint, currentColor) 35%, transparent)']);
  const none = view({ bg: 'none' });
  assert.deepEqual([none.bg, none.wash], ['none', null]);
  assert.equal(view({ bg: 'system' }).wash, null);
});

test('opacities: background from 0, icon and bar from 10, all capped at 100', () => {
  const pick = (v) => [v.bg_a, v.icon_a, v.bar_a];
  assert.deepEqual(pick(view({ alpha: [0, 0, 0] })), [0, 0.1, 0.1]);
  assert.deepEqual(pick(view({ alpha: [250, 55, 100] })), [1, 0.55, 1]);
  assert.deepEqual(pick(view({ alpha: [-3, 'a', null] })), [0, 0.1, 0.1]);
  assert.deepEqual(pick(view({ alpha: undefined })), [0, 0.1, 0.1]);
});

test('a missing or empty payload draws an empty indicator', () => {
  const v = hud_view(null, light);
  assert.deepEqual([v.level, v.icon, v.tint, v.wash], [0, 'muted', null, null]);
});
