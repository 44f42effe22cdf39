// What every page imports: the command table and events, translations, and
// the shared kit, each part in its own module:
//   commands.js  the page's api instance and events
//   storage.js   local storage (failures ignored) and the slider style
//   dom.js       the element function
//   widgets.js   icons, switches, setting rows, progress bars, ticks
//   toast.js     toasts and error texts
//   poll.js      polling while the page is in sight, one retry
//   ddc-slider.js  a monitor's brightness or DDC slider
//   confirm.js   the keep-or-revert banner

import { translate } from './i18n.js';

export { api, listen, on_reconnect } from './commands.js';
export { DDC, REVERT_SECS } from './api.js';
export { translate, translate_error, language, language_choice, set_language_choice, tk, LANGUAGES } from './i18n.js';
export { store_get, store_set, store_remove, store_json, ticks_on, set_ticks_on } from './storage.js';
export { is_empty_child, element, h, replace_children } from './dom.js';
export { icon, brand_mark, toggle, setting_row, progress_bar, fill, ticks } from './widgets.js';
export { error_text, toast, show_error } from './toast.js';
export { retry_once, page_hidden, poll } from './poll.js';
export { monitor_slider } from './ddc-slider.js';
export { slider_cache_key } from './ddc-slider-model.js';
export { confirm_banner } from './confirm.js';

export const t = translate;
