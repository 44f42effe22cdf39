// The monitor page's Profiles tab: the monitor's saved profiles (apply,
// apply on every monitor, apply on connect, delete) and the form that saves
// the current state under a name.

import { h, t, api, DDC, icon, toggle, setting_row, toast, show_error } from './ui.js';
import { translated } from './settings-widgets.js';
import { confirm_twice } from './main-widgets.js';
import { INPUTS, input_name, profile_summary, switches_input } from './monitor-tabs-model.js';
import { after_profile, theme_mode } from './monitor-tabs-theme.js';

const several_monitors = (displays) => displays.filter((x) => !x.virtual_display && x.mirror_of == null).length > 1;

function profile_list(ctx, d, several) {
  const box = h('div', { class: 'profile-list' });
  let profiles = [];

  const apply = (p) =>
    api.profileApply(d.id, p.name).then((theme) => {
      after_profile(theme);
      toast('success', t('Профиль «{name}» применён', { name: p.name }));
      ctx.render();
    }, show_error);
  const apply_all = (p) =>
    api.profileApplyAll(p.name).then((reply) => {
      after_profile(reply?.theme);
      toast('success', t('Профиль «{name}» применён на мониторах: {n}', { name: p.name, n: reply?.n ?? 0 }));
      ctx.render();
    }, show_error);

  const row = (p) => {
    const apply_button = confirm_twice(h('button', { class: 'btn-ghost', type: 'button' }, t('Применить')), () => apply(p), () => switches_input(p));
    const controls = h('div', { class: 'row profile-actions' },
      h('span', { class: 'muted', title: t('При подключении') }, t('авто')),
      // A refused change redraws the list as it was.
      toggle(p.auto, (on) => api.profileAuto(d.id, p.name, on).then(show, (e) => {
        show_error(e);
        show(profiles);
      })),
      apply_button,
      several
        ? h('button', { class: 'btn-ghost', type: 'button', title: t('Применить профиль с этим названием на каждом мониторе, где он сохранён'), onclick: () => apply_all(p) }, t('На всех'))
        : null,
      h('button', {
        class: 'btn-ghost',
        type: 'button',
        title: t('Удалить профиль'),
        'aria-label': t('Удалить профиль'),
        onclick: () => api.profileDelete(d.id, p.name).then(show, show_error),
      }, '✕'),
    );
    const el = setting_row(p.name, profile_summary(p, input_name), controls);
    el.dataset.profile = p.name;
    return el;
  };

  function show(list) {
    profiles = Array.isArray(list) ? list : [];
    box.replaceChildren(
      ...(profiles.length
        ? profiles.map(row)
        : [h('div', { class: 'empty-state' }, t('Профилей пока нет. Настройте режим, яркость и вход, затем сохраните их одним профилем.'))]),
    );
  }
  return { el: box, show };
}

async function save_form(d, external, several, list) {
  const [bright, input] = await Promise.all([
    api.brightGet(d.id).then((r) => r.percent, () => null),
    external ? api.ddcRead(d.id, DDC.input).then((r) => Number(r.value) & 0xff, () => null) : null,
  ]);

  const name = h('input', { type: 'text', class: 'profile-name', maxlength: '40', placeholder: t('Например, Работа'), 'aria-label': t('Название') });
  const state = { bright: bright != null, colour: external, all: false, scene: false, auto: false };
  const flag = (key) => toggle(state[key], (on) => { state[key] = on; });
  const now = h('span', {}, bright != null ? t('Сейчас {b}%', { b: bright }) : '');
  const input_select = h('select', { 'aria-label': t('Источник сигнала') },
    h('option', { value: '' }, t('Не менять')),
    INPUTS.map(([v, label]) => h('option', { value: String(v) }, label)));

  // What goes into the profile is read when it is saved, not when the tab
  // was drawn: the brightness may have moved since. Neither read stops the
  // save: a Mac without Night Shift has warm light off, and a brightness
  // that cannot be read again is the one read when the tab was drawn.
  const scene = async () => {
    if (!state.scene) return null;
    const night = await api.nightStatus().catch(() => ({ on: false, strength: 0 }));
    return { night: !!night.on, strength: Number(night.strength) || 0, theme: theme_mode() };
  };
  const brightness = async () => {
    if (bright == null || !state.bright) return null;
    const percent = await api.brightGet(d.id).then((r) => r.percent, () => bright);
    now.textContent = t('Сейчас {b}%', { b: percent });
    return percent;
  };

  const save = async () => {
    const text = name.value.trim();
    if (!text) {
      name.focus();
      return;
    }
    try {
      const sc = await scene();
      if (state.all) {
        const n = await api.profileSaveAll(text, state.auto, sc);
        toast('success', t('Профиль сохранён на мониторах: {n}', { n }));
        name.value = '';
        list.show(await api.profiles(d.id));
      } else {
        const b = await brightness();
        const chosen = input != null && input_select.value !== '' ? Number(input_select.value) : null;
        list.show(await api.profileSave(d.id, text, b, chosen, external && state.colour, state.auto, sc));
        toast('success', t('Профиль сохранён'));
        name.value = '';
      }
    } catch (e) {
      show_error(e);
    }
  };
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') save();
  });

  return h('div', { class: 'stack-xs profile-form' },
    h('label', { class: 'field' }, h('strong', {}, t('Название')), name),
    bright != null ? setting_row(t('Запомнить яркость'), now, flag('bright')) : null,
    input != null ? setting_row(t('Источник сигнала'), '', input_select) : null,
    external ? setting_row(t('Запомнить режим цвета'), t('sRGB, 6500 K и другие режимы, заданные в самом мониторе'), flag('colour')) : null,
    several ? setting_row(t('Для всех мониторов'), t('Каждый монитор запомнит свой текущий режим, яркость и цвет под этим названием; вход не запоминается. Потом «На всех» применит их разом.'), flag('all')) : null,
    setting_row(t('Тёплый свет и тема'), t('Профиль запомнит, включён ли тёплый свет, его теплоту и тему приложения, и вернёт их при применении. При подключении монитора не действует.'), flag('scene')),
    setting_row(t('При подключении'), t('Профиль применяется сам, когда монитор подключают или Mac просыпается. Вход при этом не переключается.'), flag('auto')),
    h('div', { class: 'row' }, h('button', { class: 'btn-primary', type: 'button', onclick: save }, icon('save'), t('Сохранить текущее'))),
  );
}

export async function build_profiles_tab(ctx, d) {
  const stored = await api.profiles(d.id).catch(translated);
  const external = !d.builtin && !d.virtual_display;
  const several = several_monitors(ctx.state.displays);
  const list = profile_list(ctx, d, several);
  list.show(stored);
  const form = await save_form(d, external, several, list);
  return h('div', { class: 'tool-card stack-sm profiles-tab' }, list.el, form);
}
