// Each language speaks to the user in one way only. For every language the
// table names the form the texts use and the markers of the other form;
// no text of that language may contain one. A marker is a whole word (the
// boundaries are Unicode letters, so Cyrillic and accented words count too)
// or, for Japanese and Korean, a pronoun or a sentence ending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { STRINGS } from '../assets/strings.js';
import { LANGUAGES } from '../assets/i18n.js';

// Any of the words, in any case, as a whole word: not preceded or followed
// by a letter or digit.
const words = (list) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${list.join('|')})(?![\\p{L}\\p{N}])`, 'iu');

// The Hangul syllables that end in ㄴ ("한", "간", "된"): with 다 after them
// they make the plain present ending.
const N_FINAL = Array.from({ length: 19 * 21 }, (_, i) => String.fromCharCode(0xac00 + i * 28 + 4)).join('');

// form: the one the texts use. other: what must not occur. caught: texts in
// the other form that the markers must find. kept: texts in the chosen form
// that look close to a marker and must pass (the exceptions).
const ADDRESS = {
  // English has no separate polite form.
  en: null,
  ru: {
    form: 'вы',
    // Pronouns of "ты" and the singular imperatives of the verbs the texts
    // use ("нажми", where the texts say "нажмите").
    other: words([
      'ты', 'тебя', 'тебе', 'тобой', 'твой', 'твоя', 'твоё', 'твое', 'твои', 'твоего', 'твоей', 'твоему', 'твоим', 'твоих', 'твою',
      'нажми', 'выбери', 'установи', 'открой', 'закрой', 'включи', 'выключи', 'отметь', 'вставь', 'верни', 'оставь',
      'настрой', 'сохрани', 'перетащи', 'выдели', 'добавь', 'выполни', 'переподключи',
    ]),
    caught: ['Точно? Нажми ещё раз', 'пароль твоей учётной записи', 'сначала оставь или верни прошлое изменение'],
    kept: ['Точно? Нажмите ещё раз', 'Пока не выключу'],
  },
  de: {
    form: 'du',
    // Capitalised "Sie", "Ihr…", "Ihnen" are the polite address. Lower-case
    // "sie"/"ihr…" are "they"/"their" and stay allowed; "Sie" meaning "they"
    // at the start of a sentence is not used (name the thing instead).
    other: /(?<![\p{L}\p{N}])(?:Sie|Ihnen|Ihr|Ihre|Ihren|Ihrem|Ihrer|Ihres)(?![\p{L}\p{N}])/u,
    caught: ['Installieren Sie den Helfer', 'Ihr Passwort', 'öffnen Sie den Link'],
    kept: ['Installiere den Helfer', 'Die Sprachen sind in ihrer eigenen Sprache benannt.', 'fügt sie neu hinzu', 'Bis ich es ausschalte'],
  },
  es: {
    form: 'tú',
    // "usted" and the usted imperatives ("haga", where tú says "haz").
    // "su" stays allowed: it is also "its"/"their". The first person
    // "desactive" is written "yo lo desactive" so it cannot read as usted.
    other: words(['usted', 'ustedes', 'haga', 'elija', 'escoja', 'pulse', 'pegue', 'seleccione', 'instale', 'abra', 'marque', 'ejecute', 'añada']),
    caught: ['Haga clic en una muestra', 'elija otro nombre', 'Pegue el código y pulse «Importar»'],
    kept: ['Haz clic otra vez', 'Añade tamaños lógicos a la lista', 'su propio idioma', 'Hasta que yo lo desactive'],
  },
  fr: {
    form: 'vous',
    // Pronouns and possessives of "tu" (also elided: "t’"). "ton" is also the
    // noun "tone"; the texts say "teinte" for that.
    other: /(?<![\p{L}\p{N}])(?:(?:tu|toi|te|ton|ta|tes)(?![\p{L}\p{N}])|t[’'](?=\p{L}))/iu,
    caught: ['Tu es sûr ? Clique à nouveau', 'définir tes propres profils', 'ton mot de passe', 'le système t’ouvre'],
    kept: ['Vous êtes sûr ? Cliquez à nouveau', 'Teinte (arc-en-ciel)', 'S’applique aussitôt'],
  },
  pt: {
    form: 'você',
    // Pronouns and possessives of "tu"; "seu/sua" belong to "você".
    other: words(['tu', 'te', 'ti', 'contigo', 'teu', 'tua', 'teus', 'tuas']),
    caught: ['tu podes desativar', 'a tua senha', 'o sistema te pedirá a senha'],
    kept: ['você pode desativar', 'sua senha', 'Tela {id}'],
  },
  zh: {
    form: '你',
    other: /您/u,
    caught: ['在您关闭之前'],
    kept: ['在你关闭之前'],
  },
  ja: {
    // Polite です/ます throughout, requests with 〜てください.
    form: 'です・ます',
    other: /君|きみ|お前|おまえ|あんた|(?:だ|だよ|だね|よね|してね|してよ|しろ|しなさい|である)(?=[。！？!?）)]|$)/u,
    caught: ['ヘルパーをインストールしろ', '正常だよ。', 'もう一度クリックしてね'],
    kept: ['ヘルパーをインストールしてください', 'ディスプレイが見つかりません', 'オフにするまで'],
  },
  ko: {
    // Polite 합니다/하세요 throughout; no plain or intimate speech: no "너"
    // or "당신", no plain sentence ending (-ㄴ다/-는다/-었다/-이다, as in
    // "간다", "했다") and no intimate one ("해라", "했어").
    form: '합니다·하세요',
    other: new RegExp(
      '(?<![가-힣])(?:너|너의|너를|너는|네가|니가|당신|당신의)(?![가-힣])' +
        `|(?:[${N_FINAL}]|는|었|았|였|했|겠|이|있|없|않)다(?=[.!?)]|$)` +
        '|(?:해라|하라|했어|할게|거야)(?=[.!?)\\s]|$)',
      'u',
    ),
    caught: ['팬을 제어하려면 도우미를 설치해라', '너의 계정', '모드가 자동으로 되돌아간다.'],
    kept: ['도우미를 설치하세요', '바다', '응답하지 않습니다', '모드가 자동으로 되돌아갑니다.', '확실한가요? 한 번 더 클릭하세요'],
  },
};

const text_in = (lang, key, values) => (lang === 'ru' ? values.ru ?? key : values[lang]);

test('the table covers every language and each marker set finds the other form', () => {
  assert.deepEqual(Object.keys(ADDRESS).sort(), LANGUAGES.map(([c]) => c).sort());
  for (const [lang, row] of Object.entries(ADDRESS)) {
    if (!row) continue;
    for (const s of row.caught) assert.match(s, row.other, `${lang} misses: ${s}`);
    for (const s of row.kept) assert.doesNotMatch(s, row.other, `${lang} flags: ${s}`);
  }
});

test('every text of a language uses its one form of address', () => {
  const problems = [];
  for (const [lang, row] of Object.entries(ADDRESS)) {
    if (!row) continue;
    for (const [key, values] of STRINGS) {
      const text = text_in(lang, key, values);
      const hit = text.match(row.other);
      if (hit) problems.push(`${lang} (${row.form}) has "${hit[0]}": ${text}`);
    }
  }
  assert.deepEqual(problems, []);
});
