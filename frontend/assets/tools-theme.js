// What the tool tabs ask of the theme manager: its appearance mode, setting
// it, and reading warm light again (the theme may follow warm light). Goes
// through the manager's own operations where the module has them, else
// through the mode's storage key that the manager watches.

import * as theme from './theme.js';
import { store_set } from './ui.js';

export function theme_mode() {
  return theme.theme_state().mode;
}

export function set_theme_mode(mode) {
  if (typeof theme.save_theme === 'function') theme.save_theme({ mode });
  else {
    store_set('qh-mode', mode);
    theme.apply_theme();
  }
}

export function refresh_night() {
  if (typeof theme.refresh_night === 'function') theme.refresh_night();
}

// A profile that was applied may bring its theme and may have switched warm
// light.
export function after_profile(scene_theme) {
  if (scene_theme === 'light' || scene_theme === 'dark' || scene_theme === 'system') set_theme_mode(scene_theme);
  refresh_night();
}
