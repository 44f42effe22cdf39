// Settings › HiDPI tools: flexible HiDPI (a virtual HiDPI display that the
// monitor mirrors) and the system override file with extra HiDPI sizes,
// installed through the administrator prompt.

import { h, t, api, icon, toast, show_error, translate_error, error_text } from './ui.js';
import { lazy_slot } from './main-widgets.js';
import { display_name } from './monitor.js';
import { card, selector } from './settings-widgets.js';
import { parse_sizes, sizes_text } from './settings-model.js';

const FLEX_PRESETS = [[1920, 1080], [2048, 1152], [2560, 1440], [3008, 1692], [3200, 1800]];

function number_field(value, min, max, label) {
  const el = h('input', { type: 'number', class: 'num-field', min: String(min), max: String(max), 'aria-label': label });
  el.value = String(value);
  return el;
}

function flexible_card(ctx, d) {
  const width = number_field(2560, 640, 16384, t('Ширина'));
  const height = number_field(1440, 480, 16384, t('Высота'));
  const hz = number_field(d.current?.hz || 60, 24, 240, t('Частота'));
  const enable = (w, hh) =>
    api.flexibleOn(d.id, w, hh, Number(hz.value) || 60).then(() => {
      toast('success', t('HiDPI {width}×{height} включён', { width: w, height: hh }));
      return ctx.load_displays();
    }).catch(show_error);

  // Every virtual display in the list is one of ours, also those made
  // before the page was last loaded.
  const ours = ctx.state.displays.filter((x) => x.virtual_display);
  const off_buttons = ours.map((v) =>
    h('button', {
      class: 'btn-danger-outline',
      type: 'button',
      'data-virtual': v.id,
      onclick: () => api.virtualOff(v.id).then(() => ctx.load_displays()).catch(show_error),
    }, t('Выключить виртуальный #{id}', { id: v.id })),
  );

  return card('layers', t('Гибкий HiDPI (виртуальный дисплей + зеркало)'),
    h('p', { class: 'card-intro' }, t('Создаётся виртуальный HiDPI-дисплей нужного размера, физический монитор зеркалит его. Без root и перезагрузки; снимается выключением или выходом из приложения. Экспериментально.')),
    h('div', { class: 'row wrap flex-presets' }, FLEX_PRESETS.map(([w, hh]) =>
      h('button', { class: 'btn-ghost mono', type: 'button', onclick: () => enable(w, hh) }, `${w}×${hh}`))),
    h('div', { class: 'row wrap flex-fields' },
      width, h('span', {}, '×'), height, hz, h('span', { class: 'muted' }, t('Гц')),
      h('button', { class: 'btn-primary', type: 'button', onclick: () => enable(Number(width.value), Number(height.value)) }, t('Включить')),
    ),
    off_buttons.length ? h('div', { class: 'row wrap virtual-off' }, off_buttons) : null,
  );
}

async function override_card(d) {
  const suggested = await api.overrideSuggest(d.id).catch(() => []);
  // Wide enough to show every suggested size at once.
  const field = h('textarea', { class: 'grow mono override-sizes', rows: '3', spellcheck: 'false', 'aria-label': t('логические размеры через запятую') });
  field.value = sizes_text(suggested);
  const xml = h('pre', { class: 'override-xml mono' });
  const line = h('small', { class: 'muted override-path' });

  // Only the newest preview is shown.
  let asked = 0;
  const preview = () => {
    const n = ++asked;
    api.overridePreview(d.id, parse_sizes(field.value)).then(
      (plan) => {
        if (n !== asked) return;
        xml.textContent = plan.xml;
        line.textContent = plan.path + (plan.installed ? t(' — установлен') : '') + (plan.backup ? t(' (есть резервная копия)') : '');
      },
      (e) => {
        if (n !== asked) return;
        xml.textContent = '';
        line.textContent = translate_error(error_text(e));
      },
    );
  };
  field.addEventListener('input', preview);

  const install = h('button', {
    class: 'btn-primary',
    type: 'button',
    onclick: () =>
      api.overrideInstall(d.id, parse_sizes(field.value)).then((p) => {
        toast('success', t('Записано: {p}. Переподключите монитор.', { p }));
        preview();
      }, show_error),
  }, t('Установить'));
  const remove = h('button', {
    class: 'btn-danger-outline',
    type: 'button',
    onclick: () =>
      api.overrideRemove(d.id).then(() => {
        toast('info', t('Override удалён'));
        preview();
      }, show_error),
  }, t('Удалить / вернуть .bak'));

  preview();
  return card('shield', t('Системный override-плист (классический способ)'),
    h('p', { class: 'card-intro' }, t('Добавляет логические размеры в HiDPI-список монитора. Нужен пароль администратора и переподключение монитора или перезагрузка. Прежний файл сохраняется как .bak.')),
    h('label', { class: 'field' }, h('small', { class: 'muted' }, t('логические размеры через запятую')), field),
    xml,
    line,
    h('div', { class: 'row wrap' }, install, remove),
  );
}

// Marks a monitor's card as left behind: another monitor was picked and its
// page is on the way. The card stays in sight until then, busy and with its
// controls out of reach, so nothing is done to the monitor the selector no
// longer names.
function set_left(el) {
  el.setAttribute('aria-busy', 'true');
  for (const control of el.querySelectorAll('button, input, select, textarea')) control.disabled = true;
}

export async function build_lab(ctx) {
  const { state } = ctx;
  const monitors = state.displays.filter((x) => !x.virtual_display);
  if (!monitors.length) return [h('div', { class: 'empty-state' }, icon('monitor'), h('p', {}, t('Дисплеи не найдены')))];
  const d = monitors.find((x) => x.id === state.selected) || monitors[0];
  // The cards that act on `d`, each carrying its id; one that arrives
  // after another monitor was picked comes left behind.
  const own = [];
  let left = false;
  const of_monitor = (el) => {
    el.dataset.display = String(d.id);
    own.push(el);
    if (left) set_left(el);
    return el;
  };
  const pick = selector(monitors.map((x) => [x.id, display_name(x)]), d.id, (v) => {
    left = true;
    own.forEach(set_left);
    state.selected = Number(v);
    ctx.render();
  }, t('Монитор'));
  return [
    card('lightbulb', t('Инструменты HiDPI'),
      h('p', { class: 'card-intro' }, t('Эти способы опираются на недокументированные механизмы macOS и ведут себя по-разному на разных мониторах.')),
      h('div', { class: 'row' }, h('strong', {}, t('Монитор')), pick),
    ),
    of_monitor(flexible_card(ctx, d)),
    lazy_slot(() => override_card(d).then(of_monitor)),
  ];
}
