// The cooling card of the system page: the hottest processor sensor and the
// first fan, who drives the fans (macOS, a profile, an own curve or a fixed
// share), the fan helper's state with its install and remove buttons, and
// the curve editor with its chart.
//
// build_cooling(prefs) → {el, live(snapshot)}; the system page calls live()
// with every snapshot. A fan choice is drawn at once and sent with
// "fan_apply"; a refusal puts back what the back end last stored.

import { h, t, tk, api, icon, poll, toast, show_error, error_text, replace_children, fill, progress_bar } from './ui.js';
import {
  parse_curve, write_curve, curve_error, drag, insert_at, remove_at, append_point, hit, x_of, y_of, temp_at, share_at,
  curve_line, PROFILE_CURVES, CHART_W, CHART_H, MAX_POINTS,
} from './curve.js';
import { svg } from './system-charts.js';
import { hottest, hottest_title, temp_class, finite, whole, DASH, while_placed } from './system-model.js';
import { fan_choices, helper_view, status_notes } from './cooling-model.js';

export const STATUS_MS = 3000;
export const MANUAL_DELAY_MS = 300;
const CANCELLED = 'отменено';

const MODES = Object.freeze([
  ['auto', 'macOS'],
  ['curve', tk('Профиль')],
  ['custom', tk('Своя кривая')],
  ['manual', tk('Фикс')],
]);

const PROFILES = Object.freeze([
  ['quiet', tk('Тихий'), tk('с 60 °C, до 70 % к 89 °C')],
  ['balanced', tk('Баланс'), tk('с 50 °C, до 70 % к 88 °C')],
  ['cool', tk('Прохладный'), tk('с 40 °C, до 70 % к 86 °C')],
]);

export function build_cooling(prefs_in) {
  let prefs = {};
  let status = null;
  let last_temp = null;
  let fanless = false;
  let dragging = -1;
  let manual_timer = null;

  // ---- head and helper block ----
  const badge = h('span', { class: 'badge', hidden: '' });
  const helper_toggle = h('button', { class: 'btn-ghost helper-toggle', type: 'button', 'aria-expanded': 'false' }, t('Помощник…'));
  const explanation = h('p', { class: 'muted' });
  const helper_buttons = h('div', { class: 'row helper-buttons' });
  const helper_block = h('div', { class: 'helper-block stack-sm', hidden: '' }, explanation, helper_buttons);
  const set_helper_open = (open) => {
    helper_block.hidden = !open;
    helper_toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  helper_toggle.addEventListener('click', () => set_helper_open(helper_block.hidden));

  // ---- left column: now ----
  const temp_big = h('span', { class: 'big mono cool-temp' }, DASH);
  const temp_note = h('small', { class: 'muted cool-sensor' });
  const rpm_text = h('span', { class: 'val mono cool-rpm' }, DASH);
  const fan_bar = progress_bar();
  const fan_range = h('small', { class: 'muted mono fan-range' });
  const fan_block = h('div', { class: 'fan-block stack-xs' },
    h('div', { class: 'row between' }, h('span', {}, t('Кулер')), h('span', {}, rpm_text, ' ', h('small', { class: 'muted' }, t('об/мин')))),
    fan_bar.el, fan_range);
  const passive = h('p', { class: 'muted passive', hidden: '' }, t('Вентиляторов нет — Mac охлаждается пассивно.'));
  const throttle_dot = h('span', { class: 'dot on' });
  const throttle_text = h('span', {}, t('Частоты не снижены'));
  const throttle = h('div', { class: 'row throttle' }, throttle_dot, throttle_text);
  const now_col = h('div', { class: 'cool-now stack-sm' },
    h('div', { class: 'stack-xs' }, h('small', { class: 'muted' }, t('Процессор')), temp_big, temp_note),
    fan_block, passive, throttle);

  // ---- right column: control ----
  const mode_buttons = MODES.map(([mode, label]) => h('button', {
    type: 'button', role: 'radio', 'data-mode': mode, onclick: () => apply({ fan_mode: mode }),
  }, mode === 'auto' ? label : t(label)));
  const mode_control = h('div', { class: 'segmented-control fan-modes', role: 'radiogroup', 'aria-label': t('Кто управляет') }, mode_buttons);

  const auto_block = h('p', { class: 'muted mode-block', 'data-for': 'auto' },
    t('Кулерами управляет macOS, как без программы. Обычно тихо, но под нагрузкой Mac нагревается до 90 °C и выше.'));
  const profile_list = h('div', { class: 'profile-list stack-xs' });
  const curve_block = h('div', { class: 'mode-block', 'data-for': 'curve' }, profile_list);

  const chart = svg('svg', { class: 'curve-chart', viewBox: `0 0 ${CHART_W} ${CHART_H}`, role: 'img', 'aria-label': t('График: температура и обороты') });
  const points_line = h('small', { class: 'muted mono points-line' });
  const warning = h('div', { class: 'warn curve-warning', hidden: '' });
  const editor = h('div', { class: 'curve-editor stack-sm', hidden: '' });
  const edit_toggle = h('button', { class: 'btn-ghost edit-curve', type: 'button', 'aria-expanded': 'false' }, t('Изменить кривую…'));
  const set_editor_open = (open) => {
    editor.hidden = !open;
    edit_toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  edit_toggle.addEventListener('click', () => {
    const open = editor.hidden;
    if (open) draw_editor();
    set_editor_open(open);
  });
  const custom_block = h('div', { class: 'mode-block stack-sm', 'data-for': 'custom' }, chart, points_line, edit_toggle, editor, warning);

  const manual_range = h('input', { type: 'range', min: '0', max: '100', step: '1', 'aria-label': t('Обороты') });
  const manual_text = h('span', { class: 'val mono manual-value' });
  const manual_block = h('div', { class: 'mode-block stack-xs', 'data-for': 'manual' },
    h('div', { class: 'row between' }, h('span', {}, t('Обороты')), manual_text),
    manual_range,
    h('small', { class: 'muted' }, t('При нагреве обороты всё равно растут.')));
  manual_range.addEventListener('input', () => {
    manual_text.textContent = `${manual_range.value}%`;
    fill(manual_range);
    clearTimeout(manual_timer);
    manual_timer = setTimeout(() => {
      manual_timer = null;
      apply({ fan_manual: Number(manual_range.value) });
    }, MANUAL_DELAY_MS);
  });

  const notes = h('div', { class: 'fan-notes stack-xs' });
  const blocks = [auto_block, curve_block, custom_block, manual_block];
  const control_col = h('div', { class: 'cool-control stack-sm off' },
    h('div', { class: 'stack-xs' }, h('small', { class: 'muted' }, t('Кто управляет')), mode_control),
    blocks, notes);

  const el = h('div', { class: 'card cooling' },
    h('div', { class: 'card-head' }, icon('flame'), h('h3', {}, t('Охлаждение')), badge, h('span', { class: 'grow' }), helper_toggle),
    helper_block,
    h('div', { class: 'cool-cols' }, now_col, control_col),
    h('div', { class: 'row cool-foot muted' }, icon('shield'),
      h('small', {}, t('Страховка: выше 90 °C обороты в любом режиме плавно растут до максимума к 98 °C, а от 102 °C — сразу максимум; если датчик пропал или помощник остановлен — управление возвращается macOS.'))));

  // ---- applying a fan choice ----

  const choices = fan_choices(prefs_in, {
    send: (f) => api.fanApply(f.fan_mode, f.fan_profile, f.fan_manual, f.fan_custom),
    redraw: (fields) => {
      prefs = fields;
      draw_control();
    },
    fail: show_error,
    done: () => read_status(),
  });
  prefs = choices.fields();
  let points = parse_curve(prefs.fan_custom);
  const apply = (patch) => choices.apply(patch);

  // ---- drawing the control ----

  function draw_profiles() {
    replace_children(profile_list, PROFILES.map(([id, name, description]) => h('button', {
      type: 'button',
      class: prefs.fan_profile === id ? 'profile-choice active' : 'profile-choice',
      'aria-pressed': prefs.fan_profile === id ? 'true' : 'false',
      'data-profile': id,
      onclick: () => apply({ fan_profile: id }),
    }, h('strong', {}, t(name)), h('small', { class: 'muted' }, t(description)))));
  }

  function draw_control() {
    for (const b of mode_buttons) {
      const on = b.dataset.mode === prefs.fan_mode;
      b.classList.toggle('active', on);
      b.setAttribute('aria-checked', on ? 'true' : 'false');
    }
    if (!manual_timer) {
      const v = finite(prefs.fan_manual) ? prefs.fan_manual : 0;
      manual_range.value = String(v);
      manual_text.textContent = `${v}%`;
      fill(manual_range);
    }
    for (const b of blocks) b.hidden = b.dataset.for !== prefs.fan_mode;
    draw_profiles();
    draw_notes();
  }

  // ---- curve chart, points line, warning ----

  function draw_chart() {
    const parts = [
      svg('rect', { class: 'frame', x: 0, y: 10, width: CHART_W, height: 100 }),
      svg('line', { class: 'danger', x1: x_of(90), x2: x_of(90), y1: 5, y2: 110 }),
      svg('text', { x: 2, y: 8 }, document.createTextNode('100 %')),
      svg('text', { x: 2, y: 117 }, document.createTextNode('20 °C')),
      svg('text', { x: x_of(90) - 28, y: 117 }, document.createTextNode(t('90 °C: разгон'))),
    ];
    const line = curve_line(points.filter((p) => finite(p.t) && finite(p.s)));
    if (line.length) parts.push(svg('polyline', { class: 'curve', points: line.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ') }));
    const temp = finite(last_temp) ? last_temp : finite(status?.state?.temp) ? status.state.temp : null;
    if (temp != null) parts.push(svg('line', { class: 'marker', x1: x_of(temp), x2: x_of(temp), y1: 10, y2: 110 }));
    points.forEach((p, i) => {
      if (!finite(p.t) || !finite(p.s)) return;
      parts.push(svg('circle', { class: i === dragging ? 'pt on' : 'pt', cx: x_of(p.t), cy: y_of(p.s), r: i === dragging ? 6 : 4.5, 'data-i': i }));
    });
    chart.replaceChildren(...parts);
  }

  function point_text(p) {
    return `${p.t} °C → ${p.s} %`;
  }

  function draw_curve_texts() {
    points_line.textContent = t('Точки: {list}', { list: points.map(point_text).join(', ') });
    const problem = curve_error(points);
    warning.hidden = !problem;
    warning.textContent = problem ? t(problem) : '';
  }

  function refresh_curve() {
    draw_chart();
    draw_curve_texts();
  }

  // Rebuilds the editor's rows; typing in a row changes its point at once.
  function draw_editor() {
    const rows = points.map((p, i) => {
      const temp = h('input', { type: 'number', min: '20', max: '110', step: '1', value: p.t, 'aria-label': '°C' });
      const share = h('input', { type: 'number', min: '0', max: '100', step: '5', value: p.s, 'aria-label': '%' });
      const read = (input) => (input.value.trim() === '' ? NaN : Number(input.value));
      temp.addEventListener('input', () => { points = points.map((q, k) => (k === i ? { ...q, t: read(temp) } : q)); refresh_curve(); });
      share.addEventListener('input', () => { points = points.map((q, k) => (k === i ? { ...q, s: read(share) } : q)); refresh_curve(); });
      return h('div', { class: 'row curve-row' },
        h('span', {}, t('от')), temp, h('span', {}, '°C →'), share, h('span', {}, t('% оборотов')),
        h('button', { class: 'btn-icon', type: 'button', title: t('Убрать точку'), 'aria-label': t('Убрать точку'), onclick: () => edit(points.filter((_, k) => k !== i)) }, '×'));
    });
    replace_children(editor,
      h('small', { class: 'muted' }, t('Доля — процент от диапазона самого кулера (минимум…максимум). Между точками обороты растут плавно, выше последней держится её доля. Ниже первой точки кулерами управляет macOS. Выше 90 °C обороты растут до максимума к 98 °C в любом случае.')),
      h('small', { class: 'muted' }, t('Точки на графике можно перетаскивать мышью: двойной щелчок добавляет точку, правый щелчок по точке убирает её.')),
      h('div', { class: 'stack-xs curve-rows' }, rows),
      h('div', { class: 'row curve-actions' },
        h('button', { class: 'btn-ghost add-point', type: 'button', disabled: points.length >= MAX_POINTS ? '' : undefined, onclick: () => edit(append_point(points)) }, t('+ Точка')),
        PROFILE_CURVES.map((c) => h('button', { class: 'btn-ghost', type: 'button', title: t('Заполнить по профилю'), 'data-fill': c.id, onclick: () => edit(parse_curve(c.curve)) }, t(c.label))),
        h('span', { class: 'grow' }),
        h('button', { class: 'btn-primary apply-curve', type: 'button', onclick: apply_curve }, t('Применить'))));
  }

  // A structural edit (drag, insert, remove, fill): opens the editor.
  function edit(next) {
    if (!next) return;
    points = next;
    draw_editor();
    set_editor_open(true);
    refresh_curve();
  }

  function apply_curve() {
    const problem = curve_error(points);
    if (problem) {
      toast('error', t(problem));
      return;
    }
    apply({ fan_mode: 'custom', fan_custom: write_curve(points) });
  }

  const chart_units = (e) => {
    const m = chart.getScreenCTM();
    if (!m) return null;
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
    return { x: p.x, y: p.y };
  };
  chart.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const u = chart_units(e);
    const i = u ? hit(points, u.x, u.y) : -1;
    if (i < 0) return;
    e.preventDefault();
    dragging = i;
    chart.setPointerCapture(e.pointerId);
    draw_chart();
  });
  chart.addEventListener('pointermove', (e) => {
    if (dragging < 0) return;
    const u = chart_units(e);
    if (u) edit(drag(points, dragging, temp_at(u.x), share_at(u.y)));
  });
  const end_drag = () => {
    if (dragging < 0) return;
    dragging = -1;
    draw_chart();
  };
  chart.addEventListener('pointerup', end_drag);
  chart.addEventListener('pointercancel', end_drag);
  chart.addEventListener('lostpointercapture', end_drag);
  chart.addEventListener('dblclick', (e) => {
    const u = chart_units(e);
    if (!u || hit(points, u.x, u.y) >= 0) return;
    edit(insert_at(points, temp_at(u.x), share_at(u.y)));
  });
  chart.addEventListener('contextmenu', (e) => {
    const u = chart_units(e);
    const i = u ? hit(points, u.x, u.y) : -1;
    if (i < 0) return;
    e.preventDefault();
    edit(remove_at(points, i));
  });

  // ---- status notes ----

  function draw_notes() {
    if (prefs.fan_mode === 'custom') refresh_curve();
    replace_children(notes, status_notes(status, prefs.fan_mode).map((n) => h(n.warn ? 'div' : 'small', { class: n.warn ? 'warn' : 'muted' }, n.text)));
  }

  // ---- helper status ----

  function draw_helper() {
    const view = helper_view(status);
    const running = !!status.running;
    badge.hidden = fanless;
    badge.textContent = view.badge;
    badge.className = view.cls;
    if (view.open && !fanless) set_helper_open(true);
    explanation.textContent = running
      ? t('Небольшой системный процесс (LaunchDaemon) с правами администратора. Слушает только локальный сокет вашей учётной записи и умеет лишь менять обороты кулеров.')
      : t('Запись в контроллер питания (SMC) требует прав администратора. Один раз появится системный запрос пароля; приложение целиком администратором не запускается.');
    replace_children(helper_buttons, view.buttons.map(([kind, label]) => (kind === 'install'
      ? helper_button(label, 'btn-primary', () => api.helperInstall(), t('Помощник установлен'))
      : helper_button(label, 'btn-danger-outline', () => api.helperUninstall(), t('Помощник удалён, кулерами снова управляет macOS')))));
    control_col.classList.toggle('off', !running);
    draw_control();
  }

  function helper_button(label, cls, run, done_text) {
    const b = h('button', { class: cls, type: 'button' }, label);
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        await run();
        toast('info', done_text);
      } catch (e) {
        if (error_text(e) !== CANCELLED) show_error(e);
      } finally {
        b.disabled = false;
        await read_status();
      }
    });
    return b;
  }

  let reading = null;
  function read_status() {
    if (reading) return reading;
    reading = api.helperStatus().then(
      (s) => {
        const previous = status;
        status = s && typeof s === 'object' ? s : { installed: false, running: false, outdated: false, state: null };
        const same = previous && ['installed', 'running', 'outdated'].every((k) => !!previous[k] === !!status[k]);
        if (same) draw_notes();
        else draw_helper();
      },
      () => {}, // the last status stays
    ).finally(() => { reading = null; });
    return reading;
  }

  // ---- live snapshot ----

  function live(snap) {
    const sensor = hottest(snap?.temps, 'cpu');
    last_temp = sensor ? sensor.celsius : null;
    temp_big.textContent = sensor ? `${whole(sensor.celsius)} °C` : DASH;
    temp_big.className = `big mono cool-temp ${sensor ? temp_class(sensor.celsius, sensor.limit, [80, 95]) : ''}`.trim();
    temp_note.textContent = sensor ? hottest_title(sensor) : '';

    const fan = Array.isArray(snap?.fans) ? snap.fans[0] : null;
    const was_fanless = fanless;
    fanless = !fan;
    fan_block.hidden = fanless;
    passive.hidden = !fanless;
    control_col.hidden = fanless;
    helper_toggle.hidden = fanless;
    if (fanless) {
      badge.hidden = true;
      set_helper_open(false);
    } else {
      if (status) badge.hidden = false;
      if (was_fanless && status) draw_helper();
      const rpm = finite(fan.rpm) ? fan.rpm : 0;
      const lower = finite(fan.min) ? fan.min : 0;
      const upper = finite(fan.max) && fan.max > lower ? fan.max : Math.max(rpm, lower + 1);
      rpm_text.textContent = whole(rpm);
      fan_bar.set(((rpm - lower) / (upper - lower)) * 100);
      fan_range.textContent = finite(fan.min) && finite(fan.max) ? `${whole(fan.min)} … ${whole(fan.max)}` : '';
    }

    const throttling = finite(snap?.thermal) && snap.thermal >= 2;
    throttle_dot.className = throttling ? 'dot off' : 'dot on';
    throttle.classList.toggle('warn', throttling);
    throttle_text.textContent = throttling ? t('Mac снижает частоты') : t('Частоты не снижены');
    if (prefs.fan_mode === 'custom' && dragging < 0) draw_chart();
  }

  draw_control();
  read_status();
  poll(while_placed(el), STATUS_MS, read_status);
  return { el, live, apply, read_status };
}
