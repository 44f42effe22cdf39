// Texts of the settings pages (General, Keys, HiDPI tools, About), keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.

export const SETTINGS_STRINGS = [
];
