// Texts of the system page and its cooling card, keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.

export const SYSTEM_STRINGS = [
];
