// The settings view: one page per tab under the heading "Настройки". Each
// tab's page is built by its builder below; the tab bar is placed by the
// main page right after the heading.

import { h, t, tk, icon } from './ui.js';
import { build_theme_editor } from './theme-editor.js';

export const SETTINGS_TABS = [
  { view: 's-general', label: tk('Общие'), icon: 'gear' },
  { view: 's-keys', label: tk('Клавиши'), icon: 'keyboard' },
  { view: 's-look', label: tk('Оформление'), icon: 'palette' },
  { view: 's-lab', label: tk('Инструменты HiDPI'), icon: 'layers' },
  { view: 's-about', label: tk('О программе'), icon: 'info' },
];

// A tab whose page is not built yet shows its card heading only.
function tab_card(tab) {
  return h('div', { class: 'card' }, h('div', { class: 'card-head' }, icon(tab.icon), h('h3', {}, t(tab.label))));
}

const BUILDERS = {
  's-general': async (ctx, tab) => [tab_card(tab)],
  's-keys': async (ctx, tab) => [tab_card(tab)],
  's-look': async () => [build_theme_editor()],
  's-lab': async (ctx, tab) => [tab_card(tab)],
  's-about': async (ctx, tab) => [tab_card(tab)],
};

// ctx: the main page's context (state, load_displays, go, render).
export async function build_settings(ctx, view) {
  const tab = SETTINGS_TABS.find((x) => x.view === view) || SETTINGS_TABS[0];
  const cards = await BUILDERS[tab.view](ctx, tab);
  return h('div', { class: 'page settings-page stack' }, h('h1', { class: 'page-title' }, t('Настройки')), cards);
}
