// What the tool tabs ask of the theme manager: its appearance mode, setting
// it, and reading warm light again (the theme may follow warm light).

import * as theme from './theme.js';

export function theme_mode() {
  return theme.theme_state().mode;
}

export function set_theme_mode(mode) {
  theme.save_theme({ mode });
}

export function refresh_night() {
  theme.refresh_night();
}

// A profile that was applied may bring its theme and may have switched warm
// light.
export function after_profile(scene_theme) {
  if (scene_theme === 'light' || scene_theme === 'dark' || scene_theme === 'system') set_theme_mode(scene_theme);
  refresh_night();
}
