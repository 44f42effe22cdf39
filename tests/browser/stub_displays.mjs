// A stand-in for the display commands, answered inside the browser, so the
// page's own behaviour (sliders, mode queue) can be watched in isolation.
// Every other command goes to the real program.
import { reply_in_turn } from './in_turn.mjs';
import { until } from './settings_support.mjs';

let next_id = 100;
const mode = (width, height, hz, hidpi, current = false) => ({
  id: next_id++, width, height, pixel_width: hidpi ? width * 2 : width, pixel_height: hidpi ? height * 2 : height, hidpi, hz, depth: 8, current,
});

export function stub_machine() {
  const modes = {
    1: [mode(1512, 982, 120, true, true), mode(1800, 1169, 120, true), mode(1352, 878, 120, true), mode(3024, 1964, 120, false)],
    2: [mode(1920, 1080, 60, true, true), mode(2560, 1440, 60, true), mode(1600, 900, 60, true), mode(1280, 720, 60, true), mode(3840, 2160, 60, false)],
  };
  const displays = [
    { id: 1, name: 'Panel', system_name: 'Panel', vendor: 1552, product: 1, serial: 0, builtin: true, main: true, virtual_display: false, mirror_of: null, size_mm: [302, 196], current: null, mode_count: 4 },
    { id: 2, name: 'Studio', system_name: 'Studio', vendor: 4268, product: 2, serial: 9, builtin: false, main: false, virtual_display: false, mirror_of: null, size_mm: [597, 336], current: null, mode_count: 5 },
  ];
  const machine = {
    modes,
    displays,
    calls: [],
    // command -> (args) => value, or throws the error text; may return a promise
    handlers: {
      list_displays: () => {
        for (const d of displays) d.current = modes[d.id].find((m) => m.current) || null;
        return displays;
      },
      displays_off: () => [],
      list_modes: ({ display }) => modes[display],
      bright_get: () => ({ percent: 70, hardware: true }),
      bright_set: () => null,
      ddc_read: ({ code }) => (code === 96 ? { value: 0x0f11, max: 0 } : { value: 50, max: 100 }),
      ddc_write: () => null,
      set_mode: ({ display, mode: id }) => {
        for (const m of modes[display]) m.current = m.id === id;
        return null;
      },
      confirm_mode: () => null,
      revert_mode: () => null,
      probe: () => ({ modes: true, info: true, ddc: true, virtual_display: true, macos: '15.1' }),
    },
    sent: (name) => machine.calls.filter(([n]) => n === name).map(([, a]) => a),
  };
  return machine;
}

export async function install_stub(context, machine) {
  await context.route('**/ipc/*', async (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    const handler = machine.handlers[name];
    if (!handler) return route.continue();
    const args = JSON.parse(route.request().postData() || '{}');
    machine.calls.push([name, args, Date.now()]);
    let body;
    try {
      body = { ok: (await handler(args)) ?? null };
    } catch (e) {
      body = { err: String(e) };
    }
    await reply_in_turn(route, body);
  });
}

// Runs `act`, which makes the main window read the displays again (every
// mode switch and every answer to the keep-or-revert banner does), and waits
// until the page drawn anew from them is in place: the content is busy from
// before the page asks for the displays until then. A page used earlier
// would have its controls taken away under a click.
export async function redrawn(main, machine, act) {
  const reads = machine.sent('list_displays').length;
  await act();
  await until('the displays read again', () => machine.sent('list_displays').length > reads);
  await main.waitForSelector('.content:not([aria-busy])');
}

// On the stub's monitor page of the main window: switches to another size
// from the "All modes" tiles; over once the keep-or-revert banner shows and
// the page has been drawn anew for the switch.
export async function switch_size(main, machine) {
  await main.click('.tool-tabs button:has(.icon--star)');
  if ((await main.getAttribute('.all-modes', 'aria-expanded')) !== 'true') await main.click('.all-modes');
  await redrawn(main, machine, async () => {
    await main.click('.size:not(.current) .size-main >> nth=0');
    await main.waitForSelector('.confirm');
  });
}
