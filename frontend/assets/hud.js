// The minimal level indicator: a pill with an icon, a level bar and the
// number, drawn from each "hud" event. The back end resolves the key
// settings into the event; this page sends nothing and translates nothing.

import { h, listen } from './ui.js';
import { HUD_ICONS, hud_view } from './hud-view.js';
import { start_theme_manager, is_dark as is_theme_dark } from './theme.js';

const SVG = 'http://www.w3.org/2000/svg';
const root = document.documentElement;

// The pill follows the theme chosen in the main window (storage events); the
// page sends no command, so "dark while warm light is on" is not read here.
start_theme_manager({ warm_light: false });
const is_dark = () => is_theme_dark();

// The system's control accent where the web view knows it, else the theme's.
function accent() {
  try {
    if (CSS.supports('color', '-apple-system-control-accent')) return '-apple-system-control-accent';
  } catch {
    // No CSS.supports: fall through to the theme's accent.
  }
  return getComputedStyle(root).getPropertyValue('--accent').trim();
}

const icon = document.createElementNS(SVG, 'svg');
icon.setAttribute('class', 'hud-icon');
icon.setAttribute('viewBox', '0 0 24 24');
icon.setAttribute('aria-hidden', 'true');
const fill = h('div', { class: 'hud-fill' });
const num = h('span', { class: 'hud-num mono' });
const pill = h('div', { class: 'hud' }, icon, h('div', { class: 'hud-main' }, h('div', { class: 'hud-track' }, fill)), num);
document.getElementById('app').replaceChildren(pill);

let shown_icon = null;

function set_icon(name) {
  if (name === shown_icon) return;
  shown_icon = name;
  icon.replaceChildren(
    ...HUD_ICONS[name].map((d, i) => {
      const path = document.createElementNS(SVG, 'path');
      path.setAttribute('d', d);
      if (i === 0) path.setAttribute('class', 'solid');
      return path;
    }),
  );
}

function set_prop(name, value) {
  if (value == null) pill.style.removeProperty(name);
  else pill.style.setProperty(name, String(value));
}

function draw(payload) {
  const v = hud_view(payload, { dark: is_dark(), accent: accent() });
  pill.dataset.kind = v.kind;
  pill.dataset.bg = v.bg;
  pill.dataset.ink = v.ink;
  set_prop('--hud-tint', v.tint);
  set_prop('--hud-wash', v.wash);
  set_prop('--hud-bg-a', v.bg_a);
  set_prop('--hud-icon-a', v.icon_a);
  set_prop('--hud-bar-a', v.bar_a);
  set_prop('--hud-sun', v.sun);
  set_icon(v.icon);
  fill.style.width = `${v.level}%`;
  num.textContent = String(v.level);
}

listen('hud', ({ payload }) => draw(payload));
