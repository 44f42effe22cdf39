// The settings view: one page per tab under the heading "Настройки". Every
// page reads the preferences first (a failure fails the whole page, which
// then offers to retry); the tab bar is placed by the main page right after
// the heading. Each tab's cards come from its own module.

import { h, t, tk, api } from './ui.js';
import { build_general } from './settings-general.js';
import { build_keys } from './settings-keys.js';
import { build_lab } from './settings-hidpi.js';
import { build_about } from './settings-about.js';
import { build_theme_editor } from './theme-editor.js';

export const SETTINGS_TABS = [
  { view: 's-general', label: tk('Общие'), icon: 'gear' },
  { view: 's-keys', label: tk('Клавиши'), icon: 'keyboard' },
  { view: 's-look', label: tk('Оформление'), icon: 'palette' },
  { view: 's-lab', label: tk('Инструменты HiDPI'), icon: 'layers' },
  { view: 's-about', label: tk('О программе'), icon: 'info' },
];

// builder(ctx, tab, prefs) → the tab's cards
const BUILDERS = {
  's-general': build_general,
  's-keys': build_keys,
  's-look': async () => [build_theme_editor()],
  's-lab': build_lab,
  's-about': build_about,
};

// ctx: the main page's context (state, load_displays, go, render).
export async function build_settings(ctx, view) {
  const tab = SETTINGS_TABS.find((x) => x.view === view) || SETTINGS_TABS[0];
  const prefs = await api.prefsGet();
  const cards = await BUILDERS[tab.view](ctx, tab, prefs);
  return h('div', { class: 'page settings-page stack' }, h('h1', { class: 'page-title' }, t('Настройки')), cards);
}
