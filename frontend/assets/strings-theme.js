// Texts of the theme editor, keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.

export const THEME_STRINGS = [
];
