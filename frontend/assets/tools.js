// The monitor page's lazily loaded tool tabs: profiles, colour, automatic
// brightness and warm light. Each builder takes the display record and
// yields the tab's element (warm light may yield nothing).

import { h, t, tk, icon } from './ui.js';

function tab_card(name, label) {
  return h('div', { class: 'card tool-card' }, h('div', { class: 'card-head' }, icon(name), h('h3', {}, t(label))));
}

export async function build_profiles_tab(ctx, display) {
  return tab_card('layers', tk('Профили'));
}

export async function build_colour_tab(ctx, display) {
  return tab_card('palette', tk('Цвет'));
}

export async function build_auto_tab(ctx, display) {
  return tab_card('clock', tk('Автояркость'));
}

export async function build_night_tab(ctx, display) {
  return tab_card('moon', tk('Тёплый свет'));
}
