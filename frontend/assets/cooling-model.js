// The cooling card's decisions without a page: what the helper's state
// shows (badge, buttons, notes), how fan choices reach the back end, the fan
// gauge and where the chart's temperature marker stands.

import { translate as t, translate_error } from './i18n.js';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export const FAN_FIELDS = Object.freeze(['fan_mode', 'fan_profile', 'fan_manual', 'fan_custom']);
export const pick_fan_fields = (p) => Object.fromEntries(FAN_FIELDS.map((k) => [k, p?.[k]]));

// The helper's status as the page keeps it: an answer that is not an object
// counts as no helper at all.
export function helper_status_of(answer) {
  return answer && typeof answer === 'object' ? answer : { installed: false, running: false, outdated: false, state: null };
}

// Whether the helper was installed, started, stopped or outdated since the
// previous status (null before the first): then its block is drawn again,
// otherwise only the notes.
export function helper_changed(previous, status) {
  return !previous || !['installed', 'running', 'outdated'].every((k) => !!previous[k] === !!status[k]);
}

// Badge, its class, the helper buttons ("install" labelled Install or
// Refresh, "remove") and whether the helper block opens by itself.
export function helper_view(status) {
  const { installed, running, outdated } = status || {};
  let badge;
  if (running && outdated) badge = t('Помощник устарел');
  else if (running) badge = t('Помощник работает');
  else if (installed) badge = t('Помощник не отвечает');
  else badge = t('Помощник не установлен');
  const current = !!running && !outdated;
  let buttons;
  if (current) buttons = [['remove', t('Удалить')]];
  else if (installed || running) buttons = [['install', t('Обновить')], ['remove', t('Удалить')]];
  else buttons = [['install', t('Установить')]];
  return { badge, cls: current ? 'badge keep' : 'badge warm', buttons, open: !current };
}

// The running notes under the control: [{text, warn}], for the status (null
// before the first read) and the chosen fan mode.
export function status_notes(status, fan_mode) {
  const out = [];
  if (!status) return out;
  const state = status.state && typeof status.state === 'object' ? status.state : null;
  if (!status.running) out.push({ text: t('Установите помощника, чтобы управлять кулерами. Без него они остаются под управлением macOS.'), warn: false });
  if (state?.error) out.push({ text: translate_error(String(state.error)), warn: true });
  if (status.running && fan_mode !== 'auto' && state) {
    if (finite(state.ahead) && state.ahead > 0.5) {
      const load = finite(state.load) ? state.load : 0;
      out.push({ text: t('Нагрузка {load} % — кулеры разгоняются заранее (+{ahead} °C к кривой)', { load: Math.round(load), ahead: Math.round(state.ahead) }), warn: false });
    }
    if (finite(state.cool_s) && state.cool_s > 0) out.push({ text: t('Остывание после нагрузки: обороты держатся ещё {s} с', { s: Math.round(state.cool_s) }), warn: false });
    if (state.driver != null && state.driver !== '') out.push({ text: t('Кулеры ведёт датчик «{name}» — он ближе к своему пределу, чем процессор', { name: String(state.driver) }), warn: false });
  }
  if (state && state.target != null && state.applied === false) {
    const detail = state.detail != null && state.detail !== '' ? ` (${translate_error(String(state.detail))})` : '';
    out.push({ text: t('Mac не принял обороты{detail}. Программа повторяет попытку каждые 2 с; если не помогает — вернитесь на «macOS».', { detail }), warn: true });
  }
  return out;
}

// Fan choices: each is shown at once (redraw with the wanted fields) and
// sent after the one before it has been answered, so the helper ends on the
// newest. A reply (the stored preferences) becomes what the back end holds;
// a refusal reports itself and puts back what the back end holds, unless a
// newer choice is already on its way.
//   deps: send(fields) → Promise of the stored preferences, redraw(fields),
//         fail(error), done() after each accepted choice
export function fan_choices(initial, deps) {
  let shown = pick_fan_fields(initial);
  let stored = pick_fan_fields(initial);
  let newest = 0;
  let chain = Promise.resolve();
  const show = (fields) => {
    shown = { ...fields };
    deps.redraw({ ...shown });
  };
  return {
    fields: () => ({ ...shown }),
    apply(patch) {
      const wanted = { ...shown, ...pick_fan_fields({ ...shown, ...patch }) };
      const number = ++newest;
      show(wanted);
      chain = chain.then(async () => {
        try {
          const saved = await deps.send({ ...wanted });
          stored = pick_fan_fields(saved && typeof saved === 'object' ? { ...wanted, ...saved } : wanted);
          if (number === newest) show(stored);
          if (deps.done) deps.done();
        } catch (e) {
          deps.fail(e);
          if (number === newest) show(stored);
        }
      });
      return chain;
    },
  };
}

// The first fan's gauge: its speed, where that stands between its minimum
// and maximum (in percent; a missing or inverted range stretches to the
// speed), and its reported [min, max] (null when it reports none).
export function fan_gauge(fan) {
  const rpm = finite(fan.rpm) ? fan.rpm : 0;
  const lower = finite(fan.min) ? fan.min : 0;
  const upper = finite(fan.max) && fan.max > lower ? fan.max : Math.max(rpm, lower + 1);
  return {
    rpm,
    percent: ((rpm - lower) / (upper - lower)) * 100,
    range: finite(fan.min) && finite(fan.max) ? [fan.min, fan.max] : null,
  };
}

// The system reports thermal pressure as a level; 2 and above means the
// processor is slowed down.
export function is_throttling(snap) {
  return finite(snap?.thermal) && snap.thermal >= 2;
}

// Where the chart's temperature marker stands: the snapshot's hottest
// processor sensor, else the helper's own reading, else nowhere.
export function marker_temp(last_temp, status) {
  if (finite(last_temp)) return last_temp;
  return finite(status?.state?.temp) ? status.state.temp : null;
}
