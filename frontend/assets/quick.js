// The quick panel under the menu-bar item.

import { h } from './ui.js';
import { start_theme_manager } from './theme.js';

start_theme_manager();
document.getElementById('app').replaceChildren(h('div', { class: 'quick stack-sm' }));
