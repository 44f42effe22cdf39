// Settings › About: the version (from the shell, beside the command bridge)
// and which private system facilities this Mac offers.

import { h, t, tk } from './ui.js';
import { key_headers } from './bridge.js';
import { card } from './settings-widgets.js';

const FACILITIES = [
  ['modes', tk('Список и смена режимов (CGS)')],
  ['info', tk('Имя и IORegistry-путь дисплея (CoreDisplay)')],
  ['ddc', tk('DDC через IOAVService')],
  ['virtual_display', tk('Виртуальные дисплеи (CGVirtualDisplay)')],
];

// The program's version, or '' when the shell does not say.
export async function app_version() {
  try {
    const res = await fetch('/version', { cache: 'no-store', headers: key_headers() });
    if (!res.ok) return '';
    const body = await res.json();
    return typeof body?.version === 'string' ? body.version : '';
  } catch {
    return '';
  }
}

export async function build_about(ctx) {
  const probe = ctx.state.probe;
  const version = await app_version();
  return [
    card('info', `Tessaron ${version}`,
      h('p', { class: 'mono about-macos' }, `macOS ${probe?.macos ?? '?'}`),
      FACILITIES.map(([key, label]) => {
        const on = !!probe?.[key];
        return h('div', { class: 'row facility', 'data-facility': key },
          h('span', { class: on ? 'badge keep' : 'badge del' }, on ? t('доступно') : t('нет')),
          h('span', {}, t(label)));
      }),
      h('small', { class: 'muted' }, t('Все приватные API ищутся в рантайме; если Apple что-то уберёт, соответствующая функция отключится, остальное продолжит работать.')),
    ),
  ];
}
