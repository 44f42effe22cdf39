// Settings › General: language, launch at login and presence, the quick
// panel's sections, brightness and slider style, keep-awake, and the way to
// the fans. Every preference change sends the record ("prefs_set"), all
// but the fan fields, which the cooling card owns; a refused change is
// undone on the page.

import {
  h, t, tk, api, toggle, setting_row, show_error, store_json, store_set, language_choice, set_language_choice, LANGUAGES, ticks_on, set_ticks_on,
} from './ui.js';
import * as theme from './theme.js';
import { has_fans } from './hints.js';
import { card, segmented, selector } from './settings-widgets.js';
import { commit, prefs_store, with_quick_section, QUICK_SECTION_LABELS, AWAKE_MINUTES, awake_minutes_label, awake_status } from './settings-model.js';

const PRESENCE = [
  ['both', tk('Везде')],
  ['dock', tk('Dock')],
  ['menubar', tk('Строка меню')],
  ['hidden', tk('Скрыто')],
];

// A toggle whose box can be set again after an undo.
function flag(initial, change) {
  const el = toggle(initial, change);
  return { el, set: (on) => { el.querySelector('input').checked = !!on; } };
}

function language_card() {
  const choices = [['system', t('Как в системе')], ...LANGUAGES];
  return card('globe', t('Язык'),
    setting_row(t('Язык интерфейса'), t('Меняется сразу во всех окнах. Названия языков показаны на их родном языке.'),
      selector(choices, language_choice(), set_language_choice, t('Язык интерфейса'))),
  );
}

function launch_card(store, prefs) {
  // Any choice made here is the user's: the key tap's first start must not
  // switch launch at login on again after it was turned off.
  const autostart = flag(prefs.autostart, (on) => store.save({ autostart: on, autostart_asked: true }));
  const presence = segmented(PRESENCE.map(([v, label]) => [v, t(label)]), prefs.presence, (v) => {
    presence.set(v);
    store.save({ presence: v });
  }, t('Где показывать приложение'));
  store.watch((p) => {
    autostart.set(p.autostart);
    presence.set(p.presence);
  });
  return card('zap', t('Запуск'),
    setting_row(t('Запускать при входе в систему'), t('Приложение стартует свёрнутым в строку меню и сразу применяет сохранённые настройки.'), autostart.el),
    setting_row(t('Где показывать приложение'), t('Скрытое приложение работает в фоне без значков; чтобы вернуть окно, откройте приложение снова.'), presence.el, true),
  );
}

function menu_bar_card() {
  const shown = theme.quick_sections();
  return card('menu', t('Строка меню'),
    h('p', { class: 'card-intro' }, t('Что показывать в окошке под значком Tessaron в строке меню.')),
    QUICK_SECTION_LABELS.map(([name, label]) =>
      setting_row(t(label), '', toggle(shown[name], (on) => store_set('qh-quick', with_quick_section(store_json('qh-quick', null), name, on)))),
    ),
  );
}

function brightness_card(store, prefs) {
  const combined = flag(prefs.combined, (on) => store.save({ combined: on }));
  const remember = flag(prefs.remember, (on) => store.save({ remember: on }));
  store.watch((p) => {
    combined.set(p.combined);
    remember.set(p.remember);
  });
  const style = segmented([[true, t('С засечками')], [false, t('Плавные')]], ticks_on(), (on) => {
    set_ticks_on(on);
    style.set(on);
  }, t('Вид ползунков'));
  return card('sliders', t('Яркость и разрешения'),
    setting_row(t('Яркость ниже минимума монитора'), t('Сначала убирается подсветка самого монитора (DDC), а когда она на нуле — картинка затемняется программно.'), combined.el),
    setting_row(t('Помнить режим монитора'), t('Выбранное разрешение и частота возвращаются после сна и переподключения монитора.'), remember.el),
    setting_row(t('Вид ползунков'), t('С засечками значение шагает по делениям, плавные — без делений, с шагом в 1 %.'), style.el, true),
  );
}

async function awake_card() {
  const rec = await api.awakeGet().catch(() => null) || { on: false, display: true, minutes: 0, until: 0 };
  const status = h('p', { class: 'muted awake-status', 'aria-live': 'polite' });
  const controls = {};
  const redraw = () => {
    controls.on.set(rec.on);
    controls.display.set(rec.display);
    controls.minutes.value = String(rec.minutes);
    status.textContent = awake_status(rec);
  };
  const send = (patch) =>
    commit(rec, patch, (r) => api.awakeSet({ ...r }), redraw).then(
      (reply) => {
        if (reply && typeof reply === 'object') Object.assign(rec, reply);
        redraw();
      },
      show_error,
    );
  // While off, the choices wait for the next switch-on.
  const change = (patch) => {
    if (rec.on) send(patch);
    else {
      Object.assign(rec, patch);
      redraw();
    }
  };
  controls.on = flag(rec.on, (on) => send({ on }));
  controls.display = segmented([[true, t('Mac и экран')], [false, t('Только Mac')]], rec.display, (v) => change({ display: v }), t('Что держать включённым'));
  const minutes = AWAKE_MINUTES.includes(rec.minutes) ? AWAKE_MINUTES : [...AWAKE_MINUTES, rec.minutes].sort((a, b) => a - b);
  controls.minutes = selector(minutes.map((m) => [m, awake_minutes_label(m)]), rec.minutes, (v) => change({ minutes: Number(v) }), t('Сколько'));
  redraw();
  return card('eye', t('Не давать Mac уснуть'),
    setting_row(t('Не давать Mac уснуть'), t('Mac не засыпает и экран не гаснет, пока вы не выключите. Не сохраняется после выхода из приложения.'), controls.on.el),
    setting_row(t('Что держать включённым'), t('«Только Mac» — задачи, загрузки и музыка продолжают работать, а экран может погаснуть.'), controls.display.el, true),
    setting_row(t('Сколько'), t('Через выбранное время Mac снова сможет засыпать как обычно.'), controls.minutes),
    status,
  );
}

function fans_card(ctx) {
  return card('flame', t('Кулеры'),
    setting_row(t('Управление кулерами'), t('Профили, своя кривая и помощник — на странице «Система».'),
      h('button', { class: 'btn-ghost', type: 'button', onclick: () => ctx.go('system') }, t('Открыть «Система»'))),
  );
}

export async function build_general(ctx, tab, prefs) {
  const store = prefs_store(prefs, (rec) => api.prefsSet(rec), show_error);
  const [awake, fans] = await Promise.all([awake_card(), has_fans()]);
  return [
    language_card(),
    launch_card(store, prefs),
    menu_bar_card(),
    brightness_card(store, prefs),
    awake,
    fans ? fans_card(ctx) : null,
  ];
}
