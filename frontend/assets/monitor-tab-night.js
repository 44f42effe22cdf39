// The monitor page's Warm light tab: the system's Night Shift (on, warmth,
// schedule mode and hours) and the display's own warmth. Night Shift edits
// go out as one patch per burst of changes.

import { h, t, tk, api, toggle, setting_row, show_error } from './ui.js';
import { card, segmented, percent_range, time_field } from './settings-widgets.js';
import { night_editor, hhmm, minute_of } from './monitor-tabs-model.js';
import { refresh_night } from './monitor-tabs-theme.js';

const DRAG_MS = 40;

const MODES = [
  [0, tk('Вручную')],
  [1, tk('Закат — рассвет')],
  [2, tk('Своё время')],
];

const MODE_HINTS = [
  tk('Вручную: тёплый свет включается и выключается только переключателем выше.'),
  tk('Закат — рассвет: macOS сама включает тёплый свет на закате и выключает на рассвете (по местоположению Mac).'),
  tk('Своё время: тёплый свет включён каждый день с «С» до «До».'),
];

// The display's own warmth, for displays that have one.
async function own_warmth(d) {
  if (d.virtual_display) return null;
  const warmth = await api.warmGet(d.id).catch(() => null);
  if (typeof warmth !== 'number') return null;
  let timer = null;
  const range = percent_range({
    value: Math.round(warmth * 100),
    label: t('Своя теплота этого экрана'),
    moved: (v) => {
      clearTimeout(timer);
      timer = setTimeout(() => api.warmSet(d.id, v / 100).catch(show_error), DRAG_MS);
    },
  });
  return h('div', { class: 'stack-xs own-warmth' },
    setting_row(t('Своя теплота этого экрана'), t('Подкрашивает только этот монитор, отдельно от Night Shift. Сохраняется после перезапуска и переподключения.'), range.el, true));
}

export async function build_night_tab(ctx, d) {
  const local = await api.nightStatus().catch(() => null);
  if (!local) return null;

  const on = toggle(local.on, (v) => editor.change({ on: v }));
  const strength = percent_range({ value: Math.round(local.strength * 100), label: t('Теплота'), moved: (v) => editor.change({ strength: v / 100 }, DRAG_MS) });
  const mode = segmented(MODES.map(([v, l]) => [v, t(l)]), local.mode, (v) => {
    editor.change({ mode: v });
    draw();
  }, t('Режим'));
  const from = time_field(t('С'));
  const to = time_field(t('До'));
  const times_changed = () => editor.change({ from: minute_of(from.value), to: minute_of(to.value) });
  from.addEventListener('change', times_changed);
  to.addEventListener('change', times_changed);
  const times = h('div', { class: 'row night-times' }, h('span', {}, t('С')), from, h('span', {}, t('До')), to);
  const hint = h('small', { class: 'muted night-hint' });
  const warning = h('p', { class: 'warn night-sun' }, t('macOS не даёт доступ к геопозиции, поэтому расписание по закату не сработает. Включите Службы геолокации в Системных настройках → Конфиденциальность и безопасность.'));

  function draw() {
    on.querySelector('input').checked = !!local.on;
    strength.set(Math.round(local.strength * 100));
    mode.set(local.mode);
    times.hidden = local.mode !== 2;
    if (document.activeElement !== from) from.value = hhmm(local.from);
    if (document.activeElement !== to) to.value = hhmm(local.to);
    hint.textContent = `${t(MODE_HINTS[local.mode] ?? MODE_HINTS[0])} ${t('Теплота действует, пока тёплый свет включён.')}`;
    warning.hidden = !(local.mode === 1 && local.sun === false);
  }

  // Reads the system's state again and shows it, unless the user has
  // started another change meanwhile.
  const resync = () => {
    if (!editor.idle()) return;
    api.nightStatus().then((s) => {
      if (!editor.idle() || !s) return;
      for (const k of Object.keys(local)) delete local[k];
      Object.assign(local, s);
      draw();
    }, () => {});
  };

  const editor = night_editor(local, {
    patch: (fields) => api.nightPatch(fields),
    replied: () => {
      on.querySelector('input').checked = !!local.on;
      refresh_night();
    },
    // A refused change is not kept: the page shows what is in force.
    failed: (e) => {
      show_error(e);
      resync();
    },
  });

  const el = card('moon', t('Тёплый свет'),
    setting_row(t('Включить сейчас'), t('Системный Night Shift: тёплые тона на всех экранах, меньше синего света вечером.'), on),
    setting_row(t('Теплота'), '', strength.el),
    mode.el,
    times,
    hint,
    warning,
    await own_warmth(d),
    h('small', { class: 'muted' }, t('Тема приложения выбирается отдельно, в Настройках; там же её можно сделать тёмной, пока включён тёплый свет.')),
  );
  el.classList.add('night-tab');

  const on_focus = () => {
    if (!el.isConnected) window.removeEventListener('focus', on_focus);
    else resync();
  };
  window.addEventListener('focus', on_focus);
  draw();
  return el;
}
