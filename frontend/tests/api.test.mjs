import { test } from 'node:test';
import assert from 'node:assert/strict';
import { make_api, COMMANDS, DDC } from '../assets/api.js';

function fake(replies = {}) {
  const calls = [];
  const send = async (command, args) => {
    calls.push([command, args]);
    const r = replies[command];
    if (typeof r === 'function') return r(args, calls);
    if (r instanceof Error) throw r.message;
    return r ?? null;
  };
  return { calls, api: make_api(send) };
}

test('the table names all 59 back-end commands once', () => {
  const commands = Object.values(COMMANDS).map((c) => c.command);
  assert.equal(new Set(commands).size, 59);
  assert.equal(commands.length, 59);
});

test('entries send their command with named arguments', async () => {
  const { calls, api } = fake();
  const cases = [
    [() => api.displays(), ['list_displays', {}]],
    [() => api.setDisplayName(3, 'Desk'), ['set_display_name', { display: 3, name: 'Desk' }]],
    [() => api.modes(3), ['list_modes', { display: 3 }]],
    [() => api.setMode(3, 17), ['set_mode', { display: 3, mode: 17, revertSecs: 12 }]],
    [() => api.displayDisable(5), ['display_disable', { display: 5, revertSecs: 12 }]],
    [() => api.ddcRead(2, DDC.input), ['ddc_read', { display: 2, code: 96 }]],
    [() => api.ddcWrite(2, DDC.contrast, 40), ['ddc_write', { display: 2, code: 18, value: 40 }]],
    [() => api.brightSet(2, 55), ['bright_set', { display: 2, percent: 55 }]],
    [() => api.flexibleOn(1, 1920, 1080, 60), ['flexible_hidpi_on', { display: 1, width: 1920, height: 1080, hz: 60 }]],
    [() => api.overrideInstall(1, [[1920, 1080]]), ['override_install', { display: 1, sizes: [[1920, 1080]] }]],
    [() => api.volumeSet(30, false), ['volume_set', { pct: 30, muted: false }]],
    [() => api.setLanguage('de'), ['set_language', { lang: 'de' }]],
    [() => api.profileSave(1, 'Work', null, undefined, true, false, null),
      ['profile_save', { display: 1, name: 'Work', brightness: null, input: null, colour: true, auto: false, scene: null }]],
    [() => api.profileSaveAll('All', true, { night: false, strength: 0.5, theme: 'dark' }),
      ['profile_save_all', { name: 'All', auto: true, scene: { night: false, strength: 0.5, theme: 'dark' } }]],
    [() => api.fanApply('custom', 'balanced', 50, '50:0,85:100'), ['fan_apply', { mode: 'custom', profile: 'balanced', manual: 50, custom: '50:0,85:100' }]],
    [() => api.sysmonHistory(10), ['sysmon_history', { minutes: 10 }]],
    [() => api.bannerMove(true), ['banner_move', { on: true }]],
  ];
  for (const [call, want] of cases) {
    calls.length = 0;
    await call();
    assert.deepEqual(calls, [want]);
  }
});

test('DDC codes', () => {
  assert.deepEqual({ ...DDC }, { brightness: 16, contrast: 18, input: 96, preset: 20, red: 22, green: 24, blue: 26 });
});

test('nightPatch reads the state, lays the patch over it and writes it whole', async () => {
  let stored = { on: false, strength: 0.5, mode: 0, from: 1200, to: 420, sun: false };
  const { calls, api } = fake({
    night_status: () => ({ ...stored }),
    night_set: ({ state }) => {
      stored = state;
      return state;
    },
  });
  // Issued together: the second reads what the first wrote.
  const [a, b] = await Promise.all([api.nightPatch({ on: true }), api.nightPatch({ strength: 0.8 })]);
  assert.deepEqual(a, { on: true, strength: 0.5, mode: 0, from: 1200, to: 420, sun: false });
  assert.deepEqual(b, { on: true, strength: 0.8, mode: 0, from: 1200, to: 420, sun: false });
  assert.deepEqual(calls.map(([c]) => c), ['night_status', 'night_set', 'night_status', 'night_set']);
});

test('a failed nightPatch rejects its own caller and does not hold up the next', async () => {
  let n = 0;
  const { api } = fake({
    night_status: () => ({ on: false, strength: 0.2 }),
    night_set: ({ state }) => {
      n += 1;
      if (n === 1) throw 'Night Shift is not available';
      return state;
    },
  });
  const first = api.nightPatch({ on: true });
  const second = api.nightPatch({ strength: 1 });
  await assert.rejects(first, (e) => e === 'Night Shift is not available');
  assert.deepEqual(await second, { on: false, strength: 1 });
});
