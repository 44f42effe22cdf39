// The monitor page's lazily loaded tool tabs: profiles, colour, automatic
// brightness and warm light. Each builder takes the page's context and the
// display record and yields the tab's element (warm light may yield
// nothing); each tab lives in its own module.

export { build_profiles_tab } from './monitor-tab-profiles.js';
export { build_colour_tab } from './monitor-tab-colour.js';
export { build_auto_tab } from './monitor-tab-auto.js';
export { build_night_tab } from './monitor-tab-night.js';
