// Settings › Keys: the key tap's state with its Accessibility permission,
// which keys the program takes over, and the on-screen indicator's style,
// place, opacities and colours. Changes send the whole key settings record
// ("keys_set"); a refused change is undone on the page.

import { h, t, tk, api, toggle, setting_row, show_error, translate_error, error_text, poll, page_hidden } from './ui.js';
import { card, selector, percent_range } from './settings-widgets.js';
import { commit, TINT_PRESETS, BG_PRESETS, LOOKS, picker_choice, look_patch, look_active, hex_to_int, int_to_hex } from './settings-model.js';

const OSD_STYLES = [
  ['native', tk('Баннер в стиле macOS 26')],
  ['classic', tk('Квадрат в стиле macOS 11–15')],
  ['system', tk('Квадрат самой macOS (не двигается)')],
  ['minimal', tk('Тонкая полоса')],
];

const PLACES = [
  ['auto', tk('Как в macOS')],
  ['right', tk('Справа вверху')],
  ['center', tk('По центру вверху')],
  ['top-left', tk('Слева вверху')],
  ['middle', tk('В центре экрана')],
  ['bottom-left', tk('Слева внизу')],
  ['bottom', tk('По центру внизу')],
  ['bottom-right', tk('Справа внизу')],
  ['custom', tk('Где перетащили')],
];

const TINT_FIXED = [['auto', tk('Как текст')], ['accent', tk('Акцент системы')]];
const BG_FIXED = [['system', tk('Как в macOS')], ['none', tk('Без фона')], ['match', tk('Как деления')]];

const POLL_MS = 2000;
const MOVE_WATCH_MS = 1000;

// ---- status of the key tap ----

function status_card(keys) {
  const dot = h('span', { class: 'dot' });
  const text = h('span', { class: 'keys-state' });
  const grant = h('button', { class: 'btn-primary', type: 'button' }, t('Выдать разрешение'));
  const row = h('div', { class: 'row keys-status' }, dot, text, h('span', { class: 'grow' }), grant);
  const hint = h('p', { class: 'hint keys-hint' }, t('Переключатель уже включён, но клавиши не работают? После каждой новой сборки macOS считает приложение другим: в «Универсальный доступ» выделите Tessaron, нажмите «−», затем «+» и добавьте его заново (или выполните в Терминале: tccutil reset Accessibility app.quillhaven и нажмите «Выдать разрешение»).'));

  const show = (st) => {
    dot.className = st.running ? 'dot on' : st.trusted ? 'dot' : 'dot off';
    text.textContent = st.running ? t('Перехват клавиш работает') : st.trusted ? t('Запускается…') : t('Нужно разрешение «Универсальный доступ»');
    grant.hidden = !!st.trusted;
    hint.hidden = !!st.trusted;
  };
  const failed = (e) => {
    dot.className = 'dot off';
    text.textContent = translate_error(error_text(e));
  };

  // Access can be taken away in System Settings at any time, so the status
  // is read again for as long as it is shown, not only until the tap runs.
  let stop = null;
  const watch = () => {
    if (stop) stop();
    stop = poll(() => row.isConnected, POLL_MS, () => api.keysStatus().then(show, failed));
  };
  grant.addEventListener('click', () => {
    api.keysRequestAccess().catch(show_error);
    watch();
  });
  show(keys);
  watch();
  return h('div', { class: 'stack-sm' }, row, hint);
}

// ---- colour picker (tint or background) ----

// kind_key/pair_key: the record's fields; fixed: [[kind, label]].
function colour_picker(s, { kind_key, pair_key, fixed, presets, label }, save) {
  let wheel_open = false;
  const light = h('input', { type: 'color', 'aria-label': t('Светлая') });
  const dark = h('input', { type: 'color', 'aria-label': t('Тёмная') });
  const inputs = h('div', { class: 'row colour-inputs' },
    h('label', { class: 'row' }, light, h('small', {}, t('Светлая'))),
    h('label', { class: 'row' }, dark, h('small', {}, t('Тёмная'))),
  );
  const pick = (patch, wheel) => {
    wheel_open = wheel;
    save(patch);
  };
  const swatch = (choice, name, style, patch, wheel) =>
    h('button', {
      type: 'button',
      class: `swatch swatch-${style}`,
      title: name,
      'aria-label': name,
      'data-choice': choice,
      onclick: () => pick(patch(), wheel),
    });
  const custom_pair = () => [hex_to_int(light.value), hex_to_int(dark.value)];
  const chips = [
    ...fixed.map(([kind, name]) => swatch(kind, t(name), kind, () => ({ [kind_key]: kind }), false)),
    ...presets.map(([name, l, d]) => {
      const b = swatch(name, t(name), 'pair', () => ({ [kind_key]: 'custom', [pair_key]: [hex_to_int(l), hex_to_int(d)] }), false);
      b.style.setProperty('--light', l);
      b.style.setProperty('--dark', d);
      return b;
    }),
    swatch('custom', t('Свой'), 'wheel', () => ({ [kind_key]: 'custom', [pair_key]: custom_pair() }), true),
  ];
  for (const input of [light, dark]) input.addEventListener('change', () => pick({ [kind_key]: 'custom', [pair_key]: custom_pair() }, true));

  const draw = () => {
    const pair = Array.isArray(s[pair_key]) ? s[pair_key] : [0, 0];
    light.value = int_to_hex(pair[0]);
    dark.value = int_to_hex(pair[1]);
    let choice = picker_choice(s[kind_key], pair, presets);
    if (wheel_open && s[kind_key] === 'custom') choice = 'custom';
    for (const c of chips) {
      const on = c.dataset.choice === choice;
      c.classList.toggle('active', on);
      c.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
    inputs.hidden = choice !== 'custom';
  };
  draw();
  // reset: forget a «Свой» choice, so the marks follow the stored colours again.
  const reset = () => {
    wheel_open = false;
    draw();
  };
  return { el: h('div', { class: 'stack-xs colour-picker', role: 'group', 'aria-label': label }, h('div', { class: 'row swatches' }, chips), inputs), draw, reset };
}

function look_chips(s, save) {
  const chips = LOOKS.map((look) => {
    const [name, tl, , bl, bd] = look;
    const face = h('span', { class: 'look-face' });
    face.style.setProperty('--ring', tl);
    face.style.setProperty('--light', bl);
    face.style.setProperty('--dark', bd);
    return h('button', { type: 'button', class: 'look-chip', 'data-look': name, onclick: () => save(look_patch(look)) }, face, h('small', {}, t(name)));
  });
  const draw = () => LOOKS.forEach((look, i) => {
    const on = look_active(s, look);
    chips[i].classList.toggle('active', on);
    chips[i].setAttribute('aria-pressed', on ? 'true' : 'false');
  });
  draw();
  return { el: h('div', { class: 'looks' }, chips), draw };
}

// ---- the page ----

// Each block below takes the key settings record and returns its element and
// draw(), which shows the record as it is now.

// A change is sent whole with "keys_set"; the reply (or, on a refusal, the
// record before the change) is drawn again.
function key_sender(s, redraw) {
  const send = (patch) =>
    commit(s, patch, (rec) => api.keysSet({ ...rec }), redraw).then((reply) => {
      if (reply?.settings) Object.assign(s, reply.settings);
      redraw();
    });
  return {
    save: (patch) => send(patch).catch(show_error),
    save_preview: (patch) => send(patch).then(() => api.osdPreview()).catch(show_error),
  };
}

function key_flag(s, key, save) {
  const el = toggle(s[key], (on) => save({ [key]: on }));
  return { el, draw: () => { el.querySelector('input').checked = !!s[key]; } };
}

// The indicator's style, with a button that shows an example.
function indicator_style(s, save) {
  const osd = selector(OSD_STYLES.map(([v, l]) => [v, t(l)]), s.osd, (v) => save({ osd: v }), t('Индикатор уровня'));
  const example = h('button', { class: 'btn-ghost', type: 'button', onclick: () => api.osdPreview().catch(show_error) }, t('Пример'));
  return { el: h('div', { class: 'row' }, osd, example), draw: () => { osd.value = s.osd; } };
}

// Where the indicator shows, with the move button.
function place_group(s, save, redraw) {
  const place = selector(PLACES.map(([v, l]) => [v, t(l)]), s.place, (v) => {
    save({ place: v });
    api.osdPreview().catch(() => {});
  }, t('Где показывать'));
  const note = h('span', {});
  const el = h('div', { class: 'setting-group', role: 'group', 'aria-label': t('Место') },
    h('h4', {}, t('Место')),
    setting_row(t('Где показывать'), note, place),
    setting_row(t('Своё место'), t('Нажмите «Переместить», перетащите баннер мышью и нажмите «Готово».'), move_button(s, redraw)),
  );
  const draw = () => {
    place.value = s.place;
    note.textContent = s.osd === 'native'
      ? t('«Как в macOS» — справа вверху, а поверх полноэкранного окна — по центру.')
      : t('«Как в macOS» — по центру внизу.');
  };
  return { el, draw };
}

function opacity_group(s, save_preview) {
  const rows = [['bg_opacity', t('Фон'), 0], ['icon_opacity', t('Значок'), 10], ['bar_opacity', t('Шкала'), 10]].map(([key, label, min]) => {
    const range = percent_range({ min, max: 100, step: 5, value: s[key], label, released: (v) => save_preview({ [key]: v }) });
    return { key, range, el: h('div', { class: 'row opacity-row' }, h('span', { class: 'slider-label' }, label), range.el) };
  });
  const el = h('div', { class: 'setting-group', role: 'group', 'aria-label': t('Непрозрачность') },
    h('h4', {}, t('Непрозрачность')),
    h('small', { class: 'muted' }, t('Непрозрачность по отдельности: фон, значок и шкала.')),
    rows.map((r) => r.el),
  );
  return { el, draw: () => rows.forEach((r) => r.range.set(s[r.key])) };
}

// Colours. A look sets both pairs, so both pickers start over from it.
function colour_group(s, save_preview) {
  const tint = colour_picker(s, { kind_key: 'tint', pair_key: 'colors', fixed: TINT_FIXED, presets: TINT_PRESETS, label: t('Цвет делений') }, save_preview);
  const bg = colour_picker(s, { kind_key: 'bg', pair_key: 'bg_colors', fixed: BG_FIXED, presets: BG_PRESETS, label: t('Фон') }, save_preview);
  const looks = look_chips(s, (patch) => {
    tint.reset();
    bg.reset();
    return save_preview(patch);
  });
  const el = h('div', { class: 'setting-group', role: 'group', 'aria-label': t('Цвета') },
    h('h4', {}, t('Цвета')),
    setting_row(t('Готовые сочетания'), t('Цвет делений и фона, подобранные друг к другу, для светлой и тёмной темы.'), looks.el, true),
    setting_row(t('Цвет делений'), t('Половинки кружка — оттенок для светлой и тёмной темы macOS; он меняется вместе с системой.'), tint.el, true),
    setting_row(t('Фон'), t('«Как деления» — фон в цвет делений, меняется вместе с ними. «Свой» — отдельный цвет для светлой и тёмной темы.'), bg.el, true),
  );
  const draw = () => {
    looks.draw();
    tint.draw();
    bg.draw();
  };
  return { el, draw };
}

// The indicator's own settings, hidden while the system draws the indicator
// (its square can be neither moved nor coloured).
function indicator_groups(s, save, save_preview, redraw) {
  const parts = [place_group(s, save, redraw), opacity_group(s, save_preview), colour_group(s, save_preview)];
  const system_hint = h('p', { class: 'hint' }, t('Этот квадрат рисует сама macOS: он всегда по центру внизу, его нельзя переместить, сделать прозрачным или перекрасить. Для этого выберите «Квадрат в стиле macOS 11–15».'));
  const groups = h('div', { class: 'stack-sm indicator-groups' }, parts.map((p) => p.el));
  const draw = () => {
    const system = s.osd === 'system';
    system_hint.hidden = !system;
    groups.hidden = system;
    parts.forEach((p) => p.draw());
  };
  return { el: [system_hint, groups], draw };
}

export async function build_keys() {
  const status = await api.keysStatus();
  const s = status.settings;
  const blocks = [];
  const redraw = () => blocks.forEach((b) => b.draw());
  const { save, save_preview } = key_sender(s, redraw);
  const block = (b) => {
    blocks.push(b);
    return b.el;
  };

  const el = card('keyboard', t('Клавиши Mac'),
    status_card(status),
    h('p', { class: 'card-intro' }, t('Клавиши яркости управляют внешним монитором под курсором (DDC; без DDC яркость идёт программно). Shift+Option — мелкий шаг. На встроенном экране клавиши работают как обычно.')),
    setting_row(t('Клавиши яркости'), '', block(key_flag(s, 'brightness', save))),
    setting_row(t('Все внешние мониторы сразу'), t('Клавиша над одним внешним монитором меняет яркость на всех внешних.'), block(key_flag(s, 'all_displays', save))),
    setting_row(t('Индикатор уровня'), t('«В стиле» — рисует Tessaron: можно двигать, красить и делать прозрачным. «Самой macOS» — системный квадрат как есть.'),
      block(indicator_style(s, save)), true),
    block(indicator_groups(s, save, save_preview, redraw)),
    setting_row(t('Клавиши громкости'), t('Тот же индикатор, что и у яркости.'), block(key_flag(s, 'volume', save))),
  );
  redraw();
  return [el];
}

// "Move" lets the user drag the banner; "Done" stores where it was left.
// Leaving the page or hiding the window ends the move within a second.
function move_button(s, redraw) {
  let moving = false;
  let watch = null;
  const button = h('button', { class: 'btn-ghost move-button', type: 'button' });
  const show = () => {
    button.textContent = moving ? t('Готово') : t('Переместить');
    button.className = moving ? 'btn-primary move-button' : 'btn-ghost move-button';
    button.setAttribute('aria-pressed', moving ? 'true' : 'false');
  };
  const set_moving = (on) => {
    moving = on;
    show();
    if (on && !watch) {
      watch = setInterval(() => {
        if (!button.isConnected || page_hidden()) flip();
      }, MOVE_WATCH_MS);
    } else if (!on && watch) {
      clearInterval(watch);
      watch = null;
    }
  };
  function flip() {
    const on = !moving;
    set_moving(on);
    api.bannerMove(on).then(
      (reply) => {
        if (!on && reply?.settings) {
          s.place = reply.settings.place;
          s.spot = reply.settings.spot;
          redraw();
        }
      },
      (e) => {
        // The move never started (or never ended): show what is in force.
        if (moving === on) set_moving(!on);
        show_error(e);
      },
    );
  }
  button.addEventListener('click', flip);
  show();
  return button;
}
