// The command table: every command a page may send, under one name each,
// with its arguments in a fixed order. Pages call only these entries, never
// the transport. `make_api` takes the transport's send function so that the
// table can be exercised without a back end.

// VCP codes of the monitor controls (decimal).
export const DDC = Object.freeze({ brightness: 16, contrast: 18, input: 96, preset: 20, red: 22, green: 24, blue: 26 });

// Mode switches and displays switched off are undone by the back end unless
// confirmed within this many seconds; the confirm banner counts the same.
export const REVERT_SECS = 12;

// entry: [command, positional argument names, fixed arguments]
const TABLE = {
  probe: ['probe', []],
  displays: ['list_displays', []],
  setDisplayName: ['set_display_name', ['display', 'name']],
  modes: ['list_modes', ['display']],
  setMode: ['set_mode', ['display', 'mode'], { revertSecs: REVERT_SECS }],
  resetModes: ['reset_modes', []],
  confirmMode: ['confirm_mode', []],
  revertMode: ['revert_mode', []],
  flexibleOn: ['flexible_hidpi_on', ['display', 'width', 'height', 'hz']],
  virtualOff: ['virtual_off', ['id']],
  overridePreview: ['override_preview', ['display', 'sizes']],
  overrideSuggest: ['override_suggest', ['display']],
  overrideInstall: ['override_install', ['display', 'sizes']],
  overrideRemove: ['override_remove', ['display']],
  ddcRead: ['ddc_read', ['display', 'code']],
  ddcWrite: ['ddc_write', ['display', 'code', 'value']],
  dim: ['dim', ['display', 'factor']],
  dimReset: ['dim_reset', []],
  autoStatus: ['auto_status', []],
  autoSet: ['auto_set', ['config']],
  nightStatus: ['night_status', []],
  nightSet: ['night_set', ['state']],
  keysStatus: ['keys_status', []],
  keysSet: ['keys_set', ['settings']],
  keysRequestAccess: ['keys_request_access', []],
  showMain: ['show_main', []],
  mainReady: ['main_ready', []],
  quitApp: ['quit_app', []],
  osdPreview: ['osd_preview', []],
  bannerMove: ['banner_move', ['on']],
  volumeGet: ['volume_get', []],
  volumeSet: ['volume_set', ['pct', 'muted']],
  awakeGet: ['awake_get', []],
  awakeSet: ['awake_set', ['state']],
  quickFit: ['quick_fit', ['height']],
  prefsGet: ['prefs_get', []],
  setLanguage: ['set_language', ['lang']],
  prefsSet: ['prefs_set', ['prefs']],
  brightGet: ['bright_get', ['display']],
  brightSet: ['bright_set', ['display', 'percent']],
  profiles: ['profiles_list', ['display']],
  profileSave: ['profile_save', ['display', 'name', 'brightness', 'input', 'colour', 'auto', 'scene']],
  profileSaveAll: ['profile_save_all', ['name', 'auto', 'scene']],
  profileApplyAll: ['profile_apply_all', ['name']],
  colourCopy: ['colour_copy', ['display']],
  profileDelete: ['profile_delete', ['display', 'name']],
  profileAuto: ['profile_auto', ['display', 'name', 'on']],
  profileApply: ['profile_apply', ['display', 'name']],
  warmGet: ['warm_get', ['display']],
  warmSet: ['warm_set', ['display', 'warmth']],
  displayDisable: ['display_disable', ['display'], { revertSecs: REVERT_SECS }],
  displayEnable: ['display_enable', ['display']],
  displaysOff: ['displays_off', []],
  helperStatus: ['helper_status', []],
  helperInstall: ['helper_install', []],
  helperUninstall: ['helper_uninstall', []],
  fanApply: ['fan_apply', ['mode', 'profile', 'manual', 'custom']],
  sysmon: ['sysmon', []],
  sysmonHistory: ['sysmon_history', ['minutes']],
};

// Optional arguments the back end reads as "none" when null: sent as null
// rather than left out, so the request always names every argument.
const NULLABLE = new Set(['brightness', 'input', 'scene']);

export function make_api(send) {
  const api = {};
  for (const [entry, [command, names, fixed]] of Object.entries(TABLE)) {
    api[entry] = (...values) => {
      const args = {};
      names.forEach((name, i) => {
        const v = values[i];
        if (v !== undefined) args[name] = v;
        else if (NULLABLE.has(name)) args[name] = null;
      });
      if (fixed) Object.assign(args, fixed);
      return send(command, args);
    };
  }

  // Reads the Night Shift state, lays the patch over it and writes the whole
  // record back. Patches run one after another, so two quick changes (the
  // switch, then the strength) never overwrite each other; a failed patch
  // does not hold up the next one.
  let chain = Promise.resolve();
  api.nightPatch = (patch) => {
    const run = chain.then(async () => {
      const state = await send('night_status', {});
      return send('night_set', { state: { ...(state || {}), ...patch } });
    });
    chain = run.catch(() => {});
    return run;
  };
  return api;
}

export const COMMANDS = Object.freeze(Object.fromEntries(Object.entries(TABLE).map(([k, [c, n, f]]) => [k, { command: c, args: n, fixed: f || {} }])));
