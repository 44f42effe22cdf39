// Setup hints on the system and monitor pages: what still keeps the
// brightness keys or the fan control from working, each with its fix and a
// way to hide it for good.

import { h, t, api, icon, toast, show_error, error_text, store_json, store_set } from './ui.js';
import { hints_wanted, newest_only, HELPER_CHANGED, LOOK_AGAIN_ON, look_again_while_placed } from './hints-model.js';

export { hints_wanted };

const DISMISSED = 'qh-setup-dismissed';

export function dismissed_hints() {
  const v = store_json(DISMISSED, []);
  return Array.isArray(v) ? v : [];
}

// Whether the Mac has fans: asked once per page life; a failed ask is not
// remembered and counts as no fans.
let fans_known = null;

export async function has_fans() {
  if (fans_known !== null) return fans_known;
  try {
    const snap = await api.sysmon();
    fans_known = Array.isArray(snap?.fans) && snap.fans.length > 0;
    return fans_known;
  } catch {
    return false;
  }
}

// The hints wanted at the newest look that has answered, shared by every
// page built in this page's life (null before the first look ends).
let known = null;

const look = newest_only(async () => {
  const [keys, helper, fans] = await Promise.all([
    api.keysStatus().catch(() => null),
    api.helperStatus().catch(() => null),
    has_fans(),
  ]);
  return hints_wanted(keys, helper, fans, dismissed_hints());
});

async function look_now() {
  known = await look();
  return known;
}

// Tells every hints block that the fan helper was installed or removed.
export function announce_helper_change() {
  window.dispatchEvent(new Event(HELPER_CHANGED));
}

// The hints block for a page being built. It comes with the hints known
// already (the first page waits for the first look), so a page built again
// does not jump down when the statuses answer: a click aimed at the page
// while it moved would land on something else. The statuses are looked at
// again once it is built, on focus and after the helper was installed or
// removed (by the hint or by the cooling card).
export async function setup_hints() {
  if (known === null) await look_now();
  const block = h('div', { class: 'hints stack-sm' });
  block.hidden = true;

  const hide = (name) => {
    const list = dismissed_hints();
    if (!list.includes(name)) list.push(name);
    store_set(DISMISSED, JSON.stringify(list));
    compute();
  };

  const row = (name, text, action_label, action) =>
    h(
      'div',
      { class: 'hint row' },
      h('span', { class: 'grow' }, text),
      h('button', { class: 'btn-primary', type: 'button', onclick: action }, action_label),
      h('button', { class: 'btn-ghost', type: 'button', title: t('Скрыть'), 'aria-label': t('Скрыть'), onclick: () => hide(name) }, icon('close')),
    );

  const build = {
    keys: () =>
      row('keys', t('Клавиши яркости не работают: нужно разрешение «Универсальный доступ».'), t('Выдать разрешение'), () =>
        api.keysRequestAccess().catch(show_error),
      ),
    fans: () =>
      row('fans', t('Кулерами управляет macOS: чтобы задать свои профили, установите помощника.'), t('Установить'), () =>
        api
          .helperInstall()
          .then(
            () => toast('info', t('Помощник установлен')),
            (e) => {
              if (error_text(e) !== 'отменено') show_error(e);
            },
          )
          .finally(announce_helper_change),
      ),
  };

  // Rows are drawn again only when the hints change, so a look that finds
  // the same ones moves nothing.
  let shown = null;
  const draw = (wanted) => {
    if (wanted.join() === shown) return;
    shown = wanted.join();
    // None left: hidden where it stands, so that it can come back (the
    // helper removed again) and takes no room meanwhile.
    if (!wanted.length) {
      block.replaceChildren();
      block.hidden = true;
      return;
    }
    block.replaceChildren(...wanted.map((name) => build[name]()));
    block.hidden = false;
  };
  const compute = async () => draw(await look_now());

  look_again_while_placed(window, LOOK_AGAIN_ON, block, compute);
  draw(known);
  compute();
  return block;
}
