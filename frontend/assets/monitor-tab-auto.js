// The monitor page's Automatic brightness tab: one configuration for the
// whole program (on or off, following the built-in display or a schedule
// of up to 24 points), saved 300 ms after the last change.

import { h, t, api, toggle, setting_row, show_error } from './ui.js';
import { card, segmented, percent_range, time_field, translated } from './settings-widgets.js';
import { auto_saver, auto_status_text, add_point, remove_point, sort_points, hhmm, minute_of, MAX_POINTS } from './monitor-tabs-model.js';

export async function build_auto_tab() {
  const status = await api.autoStatus().catch(translated);
  const cfg = status.config;
  const text = h('span', { class: 'muted auto-status', 'aria-live': 'polite' });
  const schedule = h('div', { class: 'stack-xs schedule' });

  const show_status = () => {
    text.textContent = auto_status_text(status);
  };
  const saver = auto_saver(status, { send: (config) => api.autoSet(config), shown: () => { show_status(); draw_source(); }, failed: show_error });
  const changed = () => {
    show_status();
    saver.changed();
  };

  const source_box = h('div', {});
  function draw_source() {
    const sync_off = status.sync_available === false;
    const seg = segmented([
      ['schedule', t('По расписанию')],
      ['sync', t('Как у встроенного'), sync_off ? { disabled: '', title: t('Нет встроенного экрана с автояркостью') } : {}],
    ], cfg.source, (v) => {
      cfg.source = v;
      seg.set(v);
      draw_schedule();
      changed();
    }, t('Источник'));
    source_box.replaceChildren(seg.el);
  }

  function point_row(p) {
    const time = time_field(t('Время'));
    time.value = hhmm(p.minute);
    // Taken when the edit is committed (Enter or leaving the field), not on
    // every keystroke; the rows are then drawn in order again.
    time.addEventListener('change', () => {
      p.minute = minute_of(time.value);
      changed();
      draw_schedule();
    });
    const range = percent_range({ value: p.percent, label: t('Яркость'), moved: (v) => { p.percent = v; changed(); } });
    const remove = h('button', {
      class: 'btn-ghost',
      type: 'button',
      title: t('Убрать точку'),
      'aria-label': t('Убрать точку'),
      disabled: cfg.points.length <= 1 ? '' : undefined,
      onclick: () => {
        if (remove_point(cfg.points, p)) {
          changed();
          draw_schedule();
        }
      },
    }, '✕');
    return h('div', { class: 'row point-row' }, time, range.el, remove);
  }

  function draw_schedule() {
    schedule.hidden = cfg.source !== 'schedule';
    sort_points(cfg.points);
    const add = h('button', {
      class: 'btn-ghost add-point',
      type: 'button',
      disabled: cfg.points.length >= MAX_POINTS ? '' : undefined,
      onclick: () => {
        if (add_point(cfg.points)) {
          changed();
          draw_schedule();
        }
      },
    }, t('+ Точка'));
    schedule.replaceChildren(...cfg.points.map(point_row), add);
  }

  const enabled = toggle(cfg.enabled, (on) => {
    cfg.enabled = on;
    changed();
  });
  show_status();
  draw_source();
  draw_schedule();
  return card('clock', t('Автояркость'),
    setting_row(t('Менять яркость сама'), t('Яркость внешних мониторов плавно меняется в течение дня. Ручная правка остаётся до следующего изменения цели.'),
      h('div', { class: 'row' }, text, enabled)),
    source_box,
    schedule,
  );
}
