// The system page: hardware figures, processes, cooling and statistics.
// The main page places the setup hints right after the title.

import { h, t } from './ui.js';

export async function build_system(ctx) {
  return h('div', { class: 'page system-page stack' }, h('h1', { class: 'page-title' }, t('Система')));
}
