// The monitor page's Colour tab (external monitors): the monitor's own
// colour preset, the red, green and blue gains, and copying both to the
// other external monitors.

import { h, t, api, DDC, icon, setting_row, monitor_slider, retry_once, toast, show_error } from './ui.js';
import { PRESETS } from './monitor-tabs-model.js';

// The monitor needs a moment after a preset change before its gains read
// as the new preset's.
const GAINS_AFTER_PRESET_MS = 1500;

function gain_sliders(d) {
  return [
    monitor_slider(d, t('Красный'), DDC.red, true),
    monitor_slider(d, t('Зелёный'), DDC.green, true),
    monitor_slider(d, t('Синий'), DDC.blue, true),
  ];
}

function preset_row(d, read, rebuild_gains) {
  const known = PRESETS.some(([v]) => v === read);
  const options = [
    known ? null : h('option', { value: String(read) }, t('Текущий (код {read})', { read })),
    ...PRESETS.map(([v, name]) => h('option', { value: String(v) }, t(name))),
  ];
  const select = h('select', { 'aria-label': t('Режим цвета') }, options);
  select.value = String(read);
  let in_force = String(read);
  let timer = null;
  select.addEventListener('change', () => {
    const value = select.value;
    api.ddcWrite(d.id, DDC.preset, Number(value)).then(
      () => {
        in_force = value;
        clearTimeout(timer);
        timer = setTimeout(rebuild_gains, GAINS_AFTER_PRESET_MS);
      },
      (e) => {
        // The monitor kept its preset: show that one.
        select.value = in_force;
        show_error(e);
      },
    );
  });
  return setting_row(t('Режим цвета'), t('Цветовая температура, заданная в самом мониторе'), select);
}

function copy_row(d) {
  const button = h('button', { class: 'btn-ghost', type: 'button' }, icon('copy'), t('Ко всем внешним'));
  button.addEventListener('click', () => {
    button.disabled = true;
    api.colourCopy(d.id)
      .then((n) => toast('success', t('Режим цвета и каналы переданы мониторам: {n}', { n })), show_error)
      .finally(() => {
        button.disabled = false;
      });
  });
  return setting_row(t('Одинаковый цвет'), t('Режим цвета и усиление каналов этого монитора — на все остальные внешние'), button);
}

export async function build_colour_tab(ctx, d) {
  const read = await retry_once(() => api.ddcRead(d.id, DDC.preset)).then((r) => Number(r.value) & 0xff, () => null);
  const gains = h('div', { class: 'stack-xs gains' }, gain_sliders(d));
  const rebuild_gains = () => gains.replaceChildren(...gain_sliders(d));
  const others = ctx.state.displays.some((x) => x.id !== d.id && !x.builtin && !x.virtual_display && x.mirror_of == null);
  return h('div', { class: 'tool-card stack-sm colour-tab' },
    read != null ? preset_row(d, read, rebuild_gains) : null,
    gains,
    h('small', { class: 'muted' }, t('Усиление каналов обычно действует только в пользовательском режиме цвета. Если монитор не отвечает по DDC, настройки скрыты.')),
    read != null && others ? copy_row(d) : null,
  );
}
