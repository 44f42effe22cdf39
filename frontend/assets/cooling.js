// The cooling card of the system page: the hottest processor sensor and the
// first fan, who drives the fans (macOS, a profile, an own curve or a fixed
// share), the fan helper's state with its install and remove buttons, and
// the curve editor with its chart.
//
// build_cooling(prefs) → {el, live(snapshot)}; the system page calls live()
// with every snapshot. A fan choice is drawn at once and sent with
// "fan_apply"; a refusal puts back what the back end last stored.
//
// The card is built in blocks, each returning its element and how to update
// it: the helper block, the "now" column, the mode switch, the profile list,
// the own curve (cooling-curve.js), the fixed share, and the notes.

import { h, t, tk, api, icon, poll, toast, show_error, error_text, replace_children, fill, progress_bar } from './ui.js';
import { custom_block } from './cooling-curve.js';
import { announce_helper_change } from './hints.js';
import { hottest, hottest_title, temp_class, finite, whole, DASH, while_placed } from './system-model.js';
import {
  fan_choices, helper_view, status_notes, fan_gauge, is_throttling, marker_temp, helper_status_of, helper_changed,
} from './cooling-model.js';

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

// ---- helper block ----

// The head's badge and "Helper…" button and the block they open: what the
// helper is, and its install or remove buttons. `after` runs once an install
// or removal has ended either way, when the page's hints look again too.
function helper_block(after) {
  const badge = h('span', { class: 'badge', hidden: '' });
  const toggle = h('button', { class: 'btn-ghost helper-toggle', type: 'button', 'aria-expanded': 'false' }, t('Помощник…'));
  const explanation = h('p', { class: 'muted' });
  const buttons = h('div', { class: 'row helper-buttons' });
  const el = h('div', { class: 'helper-block stack-sm', hidden: '' }, explanation, buttons);
  const set_open = (open) => {
    el.hidden = !open;
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  toggle.addEventListener('click', () => set_open(el.hidden));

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
        announce_helper_change();
        await after();
      }
    });
    return b;
  }

  const show = (status, fanless) => {
    const view = helper_view(status);
    badge.hidden = fanless;
    badge.textContent = view.badge;
    badge.className = view.cls;
    if (view.open && !fanless) set_open(true);
    explanation.textContent = status.running
      ? t('Небольшой системный процесс (LaunchDaemon) с правами администратора. Слушает только локальный сокет вашей учётной записи и умеет лишь менять обороты кулеров.')
      : t('Запись в контроллер питания (SMC) требует прав администратора. Один раз появится системный запрос пароля; приложение целиком администратором не запускается.');
    replace_children(buttons, view.buttons.map(([kind, label]) => (kind === 'install'
      ? helper_button(label, 'btn-primary', () => api.helperInstall(), t('Помощник установлен'))
      : helper_button(label, 'btn-danger-outline', () => api.helperUninstall(), t('Помощник удалён, кулерами снова управляет macOS')))));
  };
  // A Mac without fans has no helper to speak of.
  const set_fanless = (fanless, known) => {
    toggle.hidden = fanless;
    if (fanless) {
      badge.hidden = true;
      set_open(false);
    } else if (known) badge.hidden = false;
  };
  return { badge, toggle, el, show, set_fanless };
}

// ---- left column: now ----

// The hottest processor sensor, the first fan and whether the Mac slows
// down. show(snap) returns the sensor's temperature (null without one) and
// whether the Mac has no fan.
function now_column() {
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
  const el = h('div', { class: 'cool-now stack-sm' },
    h('div', { class: 'stack-xs' }, h('small', { class: 'muted' }, t('Процессор')), temp_big, temp_note),
    fan_block, passive, throttle);

  const show_temp = (snap) => {
    const sensor = hottest(snap?.temps, 'cpu');
    temp_big.textContent = sensor ? `${whole(sensor.celsius)} °C` : DASH;
    temp_big.className = `big mono cool-temp ${sensor ? temp_class(sensor.celsius, sensor.limit, [80, 95]) : ''}`.trim();
    temp_note.textContent = sensor ? hottest_title(sensor) : '';
    return sensor ? sensor.celsius : null;
  };
  const show_fan = (snap) => {
    const fan = Array.isArray(snap?.fans) ? snap.fans[0] : null;
    fan_block.hidden = !fan;
    passive.hidden = !!fan;
    if (fan) {
      const gauge = fan_gauge(fan);
      rpm_text.textContent = whole(gauge.rpm);
      fan_bar.set(gauge.percent);
      fan_range.textContent = gauge.range ? `${whole(gauge.range[0])} … ${whole(gauge.range[1])}` : '';
    }
    return !fan;
  };
  const show_throttle = (snap) => {
    const throttling = is_throttling(snap);
    throttle_dot.className = throttling ? 'dot off' : 'dot on';
    throttle.classList.toggle('warn', throttling);
    throttle_text.textContent = throttling ? t('Mac снижает частоты') : t('Частоты не снижены');
  };
  return { el, show_temp, show_fan, show_throttle };
}

// ---- right column: who drives the fans ----

function mode_switch(apply) {
  const buttons = MODES.map(([mode, label]) => h('button', {
    type: 'button', role: 'radio', 'data-mode': mode, onclick: () => apply({ fan_mode: mode }),
  }, mode === 'auto' ? label : t(label)));
  const el = h('div', { class: 'segmented-control fan-modes', role: 'radiogroup', 'aria-label': t('Кто управляет') }, buttons);
  const show = (prefs) => {
    for (const b of buttons) {
      const on = b.dataset.mode === prefs.fan_mode;
      b.classList.toggle('active', on);
      b.setAttribute('aria-checked', on ? 'true' : 'false');
    }
  };
  return { el, show };
}

function auto_block() {
  const el = h('p', { class: 'muted mode-block', 'data-for': 'auto' },
    t('Кулерами управляет macOS, как без программы. Обычно тихо, но под нагрузкой Mac нагревается до 90 °C и выше.'));
  return { el };
}

function profile_block(apply) {
  const list = h('div', { class: 'profile-list stack-xs' });
  const el = h('div', { class: 'mode-block', 'data-for': 'curve' }, list);
  const show = (prefs) => {
    replace_children(list, PROFILES.map(([id, name, description]) => h('button', {
      type: 'button',
      class: prefs.fan_profile === id ? 'profile-choice active' : 'profile-choice',
      'aria-pressed': prefs.fan_profile === id ? 'true' : 'false',
      'data-profile': id,
      onclick: () => apply({ fan_profile: id }),
    }, h('strong', {}, t(name)), h('small', { class: 'muted' }, t(description)))));
  };
  return { el, show };
}

// A fixed share, sent MANUAL_DELAY_MS after the slider stops; while a move
// waits to be sent, the slider is not drawn over.
function manual_block(apply) {
  let timer = null;
  const range = h('input', { type: 'range', min: '0', max: '100', step: '1', 'aria-label': t('Обороты') });
  const text = h('span', { class: 'val mono manual-value' });
  const el = h('div', { class: 'mode-block stack-xs', 'data-for': 'manual' },
    h('div', { class: 'row between' }, h('span', {}, t('Обороты')), text),
    range,
    h('small', { class: 'muted' }, t('При нагреве обороты всё равно растут.')));
  range.addEventListener('input', () => {
    text.textContent = `${range.value}%`;
    fill(range);
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      apply({ fan_manual: Number(range.value) });
    }, MANUAL_DELAY_MS);
  });
  const show = (prefs) => {
    if (timer) return;
    const v = finite(prefs.fan_manual) ? prefs.fan_manual : 0;
    range.value = String(v);
    text.textContent = `${v}%`;
    fill(range);
  };
  return { el, show };
}

// ---- the card ----

// The right column: who drives the fans, each mode's block, and the notes.
// show(prefs, status) draws a choice; show_notes the status alone.
function control_column(apply, fan_custom, marker) {
  const modes = mode_switch(apply);
  const custom = custom_block(fan_custom, apply, marker);
  const profiles = profile_block(apply);
  const manual = manual_block(apply);
  const blocks = [auto_block(), profiles, custom, manual];
  const notes = h('div', { class: 'fan-notes stack-xs' });
  const el = h('div', { class: 'cool-control stack-sm off' },
    h('div', { class: 'stack-xs' }, h('small', { class: 'muted' }, t('Кто управляет')), modes.el),
    blocks.map((b) => b.el), notes);

  const show_notes = (prefs, status) => {
    if (prefs.fan_mode === 'custom') custom.refresh();
    replace_children(notes, status_notes(status, prefs.fan_mode).map((n) => h(n.warn ? 'div' : 'small', { class: n.warn ? 'warn' : 'muted' }, n.text)));
  };
  const show = (prefs, status) => {
    modes.show(prefs);
    manual.show(prefs);
    for (const b of blocks) b.el.hidden = b.el.dataset.for !== prefs.fan_mode;
    profiles.show(prefs);
    show_notes(prefs, status);
  };
  // The chart follows the temperature, but not under a dragged point.
  const follow_temp = (prefs) => {
    if (prefs.fan_mode === 'custom' && !custom.dragging()) custom.draw_chart();
  };
  return { el, show, show_notes, follow_temp };
}

export function build_cooling(prefs_in) {
  let prefs = {};
  let status = null;
  let last_temp = null;
  let fanless = false;

  const helper = helper_block(() => read_status());
  const now = now_column();
  const apply = (patch) => choices.apply(patch);
  const control = control_column(apply, prefs_in?.fan_custom, () => marker_temp(last_temp, status));
  const el = h('div', { class: 'card cooling' },
    h('div', { class: 'card-head' }, icon('flame'), h('h3', {}, t('Охлаждение')), helper.badge, h('span', { class: 'grow' }), helper.toggle),
    helper.el,
    h('div', { class: 'cool-cols' }, now.el, control.el),
    h('div', { class: 'row cool-foot muted' }, icon('shield'),
      h('small', {}, t('Страховка: выше 90 °C обороты в любом режиме плавно растут до максимума к 98 °C, а от 102 °C — сразу максимум; если датчик пропал или помощник остановлен — управление возвращается macOS.'))));

  const draw_helper = () => {
    helper.show(status, fanless);
    control.el.classList.toggle('off', !status.running);
    control.show(prefs, status);
  };

  const choices = fan_choices(prefs_in, {
    send: (f) => api.fanApply(f.fan_mode, f.fan_profile, f.fan_manual, f.fan_custom),
    redraw: (fields) => {
      prefs = fields;
      control.show(prefs, status);
    },
    fail: show_error,
    done: () => read_status(),
  });
  prefs = choices.fields();

  let reading = null;
  function read_status() {
    if (reading) return reading;
    reading = api.helperStatus().then(
      (s) => {
        const previous = status;
        status = helper_status_of(s);
        if (helper_changed(previous, status)) draw_helper();
        else control.show_notes(prefs, status);
      },
      () => {}, // the last status stays
    ).finally(() => { reading = null; });
    return reading;
  }

  function live(snap) {
    last_temp = now.show_temp(snap);
    const was_fanless = fanless;
    fanless = now.show_fan(snap);
    control.el.hidden = fanless;
    helper.set_fanless(fanless, !!status);
    if (!fanless && was_fanless && status) draw_helper();
    now.show_throttle(snap);
    control.follow_temp(prefs);
  }

  control.show(prefs, status);
  read_status();
  poll(while_placed(el), STATUS_MS, read_status);
  return { el, live, apply, read_status };
}
