// Every visible text of the pages, keyed by its Russian source text, with
// its translation into each other language. Placeholders in braces stay as
// they are: named ones ({n}, {name}) are filled by the page, numbered ones
// ({0}, {1}) are the numbers taken out of a back-end error text.
//
// Keep one entry per text and every language filled; tests check that.
// Each area of the pages keeps its texts in its own file (strings-*.js),
// joined here.

import { SETTINGS_STRINGS } from './strings-settings.js';
import { MONITOR_TABS_STRINGS } from './strings-monitor-tabs.js';
import { SYSTEM_STRINGS } from './strings-system.js';
import { THEME_STRINGS } from './strings-theme.js';
import { ERROR_STRINGS } from './strings-errors.js';

const BASE_STRINGS = [
  // ---- shared widgets ----
  ['DDC недоступен — программное затемнение', {
    en: 'DDC unavailable — software dimming',
    es: 'DDC no disponible — atenuación por software',
    de: 'DDC nicht verfügbar — Software-Abdunklung',
    fr: 'DDC indisponible — atténuation logicielle',
    pt: 'DDC indisponível — escurecimento por software',
    zh: 'DDC 不可用 — 软件调暗',
    ja: 'DDC を利用できません — ソフトウェアで減光',
    ko: 'DDC 사용 불가 — 소프트웨어 디밍',
  }],
  ['Оставить', { en: 'Keep', es: 'Mantener', de: 'Beibehalten', fr: 'Conserver', pt: 'Manter', zh: '保留', ja: '維持', ko: '유지' }],
  ['Вернуть', { en: 'Revert', es: 'Revertir', de: 'Zurücksetzen', fr: 'Rétablir', pt: 'Reverter', zh: '还原', ja: '元に戻す', ko: '되돌리기' }],
  ['Изображение в порядке? Откат через {left} с', {
    en: 'Picture OK? Reverting in {left} s',
    es: '¿Se ve bien? Se revertirá en {left} s',
    de: 'Bild in Ordnung? Zurücksetzen in {left} s',
    fr: 'L’image est correcte ? Retour dans {left} s',
    pt: 'A imagem está boa? Revertendo em {left} s',
    zh: '画面正常吗？{left} 秒后还原',
    ja: '表示は正常ですか？{left} 秒後に元に戻ります',
    ko: '화면이 괜찮나요? {left}초 후 되돌립니다',
  }],
  ['Программное затемнение сброшено', {
    en: 'Software dimming reset', es: 'Atenuación por software restablecida', de: 'Software-Abdunklung zurückgesetzt',
    fr: 'Atténuation logicielle réinitialisée', pt: 'Escurecimento por software redefinido', zh: '已重置软件调暗',
    ja: 'ソフトウェア減光をリセットしました', ko: '소프트웨어 디밍을 초기화했습니다',
  }],
  ['Мониторов сброшено: {n}', {
    en: 'Monitors reset: {n}', es: 'Monitores restablecidos: {n}', de: 'Zurückgesetzte Monitore: {n}', fr: 'Moniteurs réinitialisés : {n}',
    pt: 'Monitores redefinidos: {n}', zh: '已重置的显示器：{n}', ja: 'リセットしたモニタ：{n}', ko: '초기화한 모니터: {n}',
  }],
  ['Точно? Нажмите ещё раз', {
    en: 'Sure? Click again',
    es: '¿Seguro? Haz clic otra vez',
    de: 'Sicher? Noch einmal klicken',
    fr: 'Vous êtes sûr ? Cliquez à nouveau',
    pt: 'Tem certeza? Clique de novo',
    zh: '确定吗？再点一次',
    ja: '本当によろしいですか？もう一度クリック',
    ko: '확실한가요? 한 번 더 클릭하세요',
  }],

  // ---- main window: frame, sidebar, views ----
  ['Дисплеи не найдены', {
    en: 'No displays found', es: 'No se encontraron pantallas', de: 'Keine Monitore gefunden', fr: 'Aucun écran trouvé',
    pt: 'Nenhuma tela encontrada', zh: '未找到显示器', ja: 'ディスプレイが見つかりません', ko: '디스플레이를 찾을 수 없습니다',
  }],
  ['Повторить', { en: 'Retry', es: 'Reintentar', de: 'Erneut versuchen', fr: 'Réessayer', pt: 'Tentar de novo', zh: '重试', ja: '再試行', ko: '다시 시도' }],
  ['Автозапуск включён — отключить можно в Настройках', {
    en: 'Launch at login is on — you can turn it off in Settings',
    es: 'Abrir al iniciar sesión está activado — puedes desactivarlo en Ajustes',
    de: 'Start bei der Anmeldung ist aktiviert — abschalten lässt er sich in den Einstellungen',
    fr: 'Le lancement à l’ouverture de session est activé — vous pouvez le désactiver dans Réglages',
    pt: 'Abrir ao iniciar sessão está ativado — você pode desativar em Ajustes',
    zh: '已开启登录时启动 — 可在设置中关闭',
    ja: 'ログイン時に起動がオンになりました — 設定でオフにできます',
    ko: '로그인 시 실행이 켜졌습니다 — 설정에서 끌 수 있습니다',
  }],
  ['Свернуть панель', {
    en: 'Collapse sidebar', es: 'Contraer barra lateral', de: 'Seitenleiste einklappen', fr: 'Réduire la barre latérale',
    pt: 'Recolher barra lateral', zh: '收起侧边栏', ja: 'サイドバーを折りたたむ', ko: '사이드바 접기',
  }],
  ['Развернуть панель', {
    en: 'Expand sidebar', es: 'Expandir barra lateral', de: 'Seitenleiste ausklappen', fr: 'Développer la barre latérale',
    pt: 'Expandir barra lateral', zh: '展开侧边栏', ja: 'サイドバーを展開', ko: '사이드바 펼치기',
  }],
  ['Система', { en: 'System', es: 'Sistema', de: 'System', fr: 'Système', pt: 'Sistema', zh: '系统', ja: 'システム', ko: '시스템' }],
  ['Настройки', { en: 'Settings', es: 'Ajustes', de: 'Einstellungen', fr: 'Réglages', pt: 'Ajustes', zh: '设置', ja: '設定', ko: '설정' }],
  ['Мониторы', { en: 'Monitors', es: 'Monitores', de: 'Monitore', fr: 'Moniteurs', pt: 'Monitores', zh: '显示器', ja: 'モニタ', ko: '모니터' }],
  ['Дисплей {id}', {
    en: 'Display {id}', es: 'Pantalla {id}', de: 'Monitor {id}', fr: 'Écran {id}', pt: 'Tela {id}', zh: '显示器 {id}', ja: 'ディスプレイ {id}', ko: '디스플레이 {id}',
  }],
  ['{width}×{height}{v2} · {hz} Гц', {
    en: '{width}×{height}{v2} · {hz} Hz', es: '{width}×{height}{v2} · {hz} Hz', de: '{width}×{height}{v2} · {hz} Hz',
    fr: '{width}×{height}{v2} · {hz} Hz', pt: '{width}×{height}{v2} · {hz} Hz', zh: '{width}×{height}{v2} · {hz} Hz',
    ja: '{width}×{height}{v2} · {hz} Hz', ko: '{width}×{height}{v2} · {hz} Hz',
  }],
  ['Выключен · нажмите, чтобы включить', {
    en: 'Off · click to turn on', es: 'Apagada · haz clic para encenderla', de: 'Aus · zum Einschalten klicken', fr: 'Éteint · cliquez pour l’allumer',
    pt: 'Desligada · clique para ligar', zh: '已关闭 · 点击开启', ja: 'オフ · クリックでオン', ko: '꺼짐 · 클릭하여 켜기',
  }],
  ['Включить экран', {
    en: 'Turn display on', es: 'Encender pantalla', de: 'Monitor einschalten', fr: 'Allumer l’écran', pt: 'Ligar tela',
    zh: '开启显示器', ja: 'ディスプレイをオンにする', ko: '디스플레이 켜기',
  }],
  ['Обновить список', {
    en: 'Refresh list', es: 'Actualizar lista', de: 'Liste aktualisieren', fr: 'Actualiser la liste', pt: 'Atualizar lista',
    zh: '刷新列表', ja: 'リストを更新', ko: '목록 새로 고침',
  }],
  ['Общие', { en: 'General', es: 'General', de: 'Allgemein', fr: 'Général', pt: 'Geral', zh: '通用', ja: '一般', ko: '일반' }],
  ['Клавиши', { en: 'Keys', es: 'Teclas', de: 'Tasten', fr: 'Touches', pt: 'Teclas', zh: '按键', ja: 'キー', ko: '키' }],
  ['Оформление', { en: 'Appearance', es: 'Apariencia', de: 'Erscheinungsbild', fr: 'Apparence', pt: 'Aparência', zh: '外观', ja: '外観', ko: '모양' }],
  ['Инструменты HiDPI', {
    en: 'HiDPI tools', es: 'Herramientas HiDPI', de: 'HiDPI-Werkzeuge', fr: 'Outils HiDPI', pt: 'Ferramentas HiDPI',
    zh: 'HiDPI 工具', ja: 'HiDPI ツール', ko: 'HiDPI 도구',
  }],
  ['О программе', { en: 'About', es: 'Acerca de', de: 'Über', fr: 'À propos', pt: 'Sobre', zh: '关于', ja: 'このアプリについて', ko: '정보' }],

  // ---- setup hints ----
  ['Скрыть', { en: 'Hide', es: 'Ocultar', de: 'Ausblenden', fr: 'Masquer', pt: 'Ocultar', zh: '隐藏', ja: '隠す', ko: '숨기기' }],
  ['Клавиши яркости не работают: нужно разрешение «Универсальный доступ».', {
    en: 'The brightness keys do not work yet: they need the Accessibility permission.',
    es: 'Las teclas de brillo aún no funcionan: necesitan el permiso de Accesibilidad.',
    de: 'Die Helligkeitstasten funktionieren noch nicht: Dafür ist die Berechtigung „Bedienungshilfen“ nötig.',
    fr: 'Les touches de luminosité ne fonctionnent pas encore : elles ont besoin de l’autorisation « Accessibilité ».',
    pt: 'As teclas de brilho ainda não funcionam: elas precisam da permissão de Acessibilidade.',
    zh: '亮度键尚不可用：需要“辅助功能”权限。',
    ja: '明るさキーはまだ使えません：「アクセシビリティ」の許可が必要です。',
    ko: '밝기 키가 아직 작동하지 않습니다: 손쉬운 사용 권한이 필요합니다.',
  }],
  ['Выдать разрешение', {
    en: 'Grant permission', es: 'Conceder permiso', de: 'Berechtigung erteilen', fr: 'Accorder l’autorisation', pt: 'Conceder permissão',
    zh: '授予权限', ja: '許可する', ko: '권한 허용',
  }],
  ['Кулерами управляет macOS: чтобы задать свои профили, установите помощника.', {
    en: 'macOS controls the fans: install the helper to set your own profiles.',
    es: 'macOS controla los ventiladores: instala el asistente para usar tus propios perfiles.',
    de: 'macOS steuert die Lüfter: Installiere den Helfer, um eigene Profile festzulegen.',
    fr: 'macOS pilote les ventilateurs : installez l’assistant pour définir vos propres profils.',
    pt: 'O macOS controla as ventoinhas: instale o auxiliar para definir seus próprios perfis.',
    zh: '风扇由 macOS 控制：安装辅助程序即可设置自己的方案。',
    ja: 'ファンは macOS が制御しています：独自のプロファイルを使うにはヘルパーをインストールしてください。',
    ko: '팬은 macOS가 제어합니다: 직접 프로필을 정하려면 도우미를 설치하세요.',
  }],
  ['Установить', { en: 'Install', es: 'Instalar', de: 'Installieren', fr: 'Installer', pt: 'Instalar', zh: '安装', ja: 'インストール', ko: '설치' }],
  ['Помощник установлен', {
    en: 'Helper installed', es: 'Asistente instalado', de: 'Helfer installiert', fr: 'Assistant installé', pt: 'Auxiliar instalado',
    zh: '辅助程序已安装', ja: 'ヘルパーをインストールしました', ko: '도우미를 설치했습니다',
  }],

  // ---- monitor page ----
  [' · {v0}% плотности', {
    en: ' · {v0}% density', es: ' · {v0}% de densidad', de: ' · {v0}% Dichte', fr: ' · densité {v0} %', pt: ' · {v0}% de densidade',
    zh: ' · 密度 {v0}%', ja: ' · 密度 {v0}%', ko: ' · 밀도 {v0}%',
  }],
  ['превью, ещё не применено', {
    en: 'preview, not applied yet', es: 'vista previa, aún sin aplicar', de: 'Vorschau, noch nicht angewendet', fr: 'aperçu, pas encore appliqué',
    pt: 'prévia, ainda não aplicada', zh: '预览，尚未应用', ja: 'プレビュー（未適用）', ko: '미리 보기, 아직 적용 안 됨',
  }],
  ['{hz} Гц', { en: '{hz} Hz', es: '{hz} Hz', de: '{hz} Hz', fr: '{hz} Hz', pt: '{hz} Hz', zh: '{hz} Hz', ja: '{hz} Hz', ko: '{hz} Hz' }],
  ['{width}×{height}{v2} · {hz} Гц · ', {
    en: '{width}×{height}{v2} · {hz} Hz · ', es: '{width}×{height}{v2} · {hz} Hz · ', de: '{width}×{height}{v2} · {hz} Hz · ',
    fr: '{width}×{height}{v2} · {hz} Hz · ', pt: '{width}×{height}{v2} · {hz} Hz · ', zh: '{width}×{height}{v2} · {hz} Hz · ',
    ja: '{width}×{height}{v2} · {hz} Hz · ', ko: '{width}×{height}{v2} · {hz} Hz · ',
  }],
  ['виртуальный', { en: 'virtual', es: 'virtual', de: 'virtuell', fr: 'virtuel', pt: 'virtual', zh: '虚拟', ja: '仮想', ko: '가상' }],
  ['встроенный', { en: 'built-in', es: 'integrada', de: 'integriert', fr: 'intégré', pt: 'integrada', zh: '内建', ja: '内蔵', ko: '내장' }],
  ['внешний', { en: 'external', es: 'externa', de: 'extern', fr: 'externe', pt: 'externa', zh: '外接', ja: '外部', ko: '외장' }],
  ['Яркость', { en: 'Brightness', es: 'Brillo', de: 'Helligkeit', fr: 'Luminosité', pt: 'Brilho', zh: '亮度', ja: '明るさ', ko: '밝기' }],
  ['Контраст', { en: 'Contrast', es: 'Contraste', de: 'Kontrast', fr: 'Contraste', pt: 'Contraste', zh: '对比度', ja: 'コントラスト', ko: '대비' }],
  ['Сбросить программное затемнение', {
    en: 'Reset software dimming', es: 'Restablecer atenuación por software', de: 'Software-Abdunklung zurücksetzen',
    fr: 'Réinitialiser l’atténuation logicielle', pt: 'Redefinir escurecimento por software', zh: '重置软件调暗',
    ja: 'ソフトウェア減光をリセット', ko: '소프트웨어 디밍 초기화',
  }],
  ['Размер интерфейса', {
    en: 'Interface size', es: 'Tamaño de la interfaz', de: 'Größe der Oberfläche', fr: 'Taille de l’interface', pt: 'Tamanho da interface',
    zh: '界面大小', ja: 'インターフェイスの大きさ', ko: '인터페이스 크기',
  }],
  ['Крупнее', { en: 'Larger', es: 'Más grande', de: 'Größer', fr: 'Plus grand', pt: 'Maior', zh: '更大', ja: '大きく', ko: '크게' }],
  ['Больше места', { en: 'More space', es: 'Más espacio', de: 'Mehr Platz', fr: 'Plus d’espace', pt: 'Mais espaço', zh: '更多空间', ja: '作業領域を広く', ko: '더 넓게' }],
  ['Нет режимов в этой группе', {
    en: 'No modes in this group', es: 'No hay modos en este grupo', de: 'Keine Modi in dieser Gruppe', fr: 'Aucun mode dans ce groupe',
    pt: 'Nenhum modo neste grupo', zh: '该组中没有模式', ja: 'このグループにモードはありません', ko: '이 그룹에 모드가 없습니다',
  }],
  ['После применения 12 секунд на подтверждение; без него режим вернётся сам.', {
    en: 'After applying, you have 12 seconds to confirm; otherwise the mode reverts automatically.',
    es: 'Tras aplicarlo tienes 12 segundos para confirmar; si no, el modo se revierte solo.',
    de: 'Nach dem Anwenden bleiben 12 Sekunden zum Bestätigen; sonst wird der Modus automatisch zurückgesetzt.',
    fr: 'Après l’application, vous avez 12 secondes pour confirmer ; sinon le mode est rétabli automatiquement.',
    pt: 'Depois de aplicar, você tem 12 segundos para confirmar; senão, o modo volta sozinho.',
    zh: '应用后有 12 秒时间确认；否则模式会自动还原。',
    ja: '適用後 12 秒以内に確認してください。確認しないとモードは自動的に元に戻ります。',
    ko: '적용 후 12초 안에 확인하세요. 확인하지 않으면 모드가 자동으로 되돌아갑니다.',
  }],
  ['Нет подходящего режима HiDPI?', {
    en: 'No suitable HiDPI mode?', es: '¿No hay un modo HiDPI adecuado?', de: 'Kein passender HiDPI-Modus?', fr: 'Aucun mode HiDPI adapté ?',
    pt: 'Nenhum modo HiDPI adequado?', zh: '没有合适的 HiDPI 模式？', ja: '適切な HiDPI モードがありませんか？', ko: '알맞은 HiDPI 모드가 없나요?',
  }],
  ['Частота', {
    en: 'Refresh rate', es: 'Frecuencia', de: 'Bildwiederholrate', fr: 'Fréquence', pt: 'Taxa de atualização',
    zh: '刷新率', ja: 'リフレッシュレート', ko: '재생률',
  }],
  ['{r} Гц', { en: '{r} Hz', es: '{r} Hz', de: '{r} Hz', fr: '{r} Hz', pt: '{r} Hz', zh: '{r} Hz', ja: '{r} Hz', ko: '{r} Hz' }],
  ['Выключить экран', {
    en: 'Turn display off', es: 'Apagar pantalla', de: 'Monitor ausschalten', fr: 'Éteindre l’écran', pt: 'Desligar tela',
    zh: '关闭显示器', ja: 'ディスプレイをオフにする', ko: '디스플레이 끄기',
  }],
  ['Экран погаснет и уйдёт с рабочего стола, пока Tessaron запущен. Включить его можно в списке мониторов слева.', {
    en: 'The display goes dark and leaves the desktop while Tessaron runs. Turn it back on from the monitor list on the left.',
    es: 'La pantalla se apaga y sale del escritorio mientras Tessaron esté abierto. Puedes volver a encenderla desde la lista de monitores de la izquierda.',
    de: 'Der Monitor wird dunkel und verschwindet vom Schreibtisch, solange Tessaron läuft. Wieder einschalten lässt er sich in der Monitorliste links.',
    fr: 'L’écran s’éteint et quitte le bureau tant que Tessaron est ouvert. Rallumez-le depuis la liste des moniteurs à gauche.',
    pt: 'A tela apaga e sai da área de trabalho enquanto o Tessaron estiver aberto. Ligue-a de novo pela lista de monitores à esquerda.',
    zh: 'Tessaron 运行期间，该显示器会熄灭并从桌面移除。可在左侧的显示器列表中重新开启。',
    ja: 'Tessaron の実行中、ディスプレイは消灯しデスクトップから外れます。左のモニタ一覧から再びオンにできます。',
    ko: 'Tessaron이 실행되는 동안 디스플레이가 꺼지고 데스크톱에서 빠집니다. 왼쪽 모니터 목록에서 다시 켤 수 있습니다.',
  }],
  ['Избранное', { en: 'Favorites', es: 'Favoritos', de: 'Favoriten', fr: 'Favoris', pt: 'Favoritos', zh: '收藏', ja: 'お気に入り', ko: '즐겨찾기' }],
  ['Профили', { en: 'Profiles', es: 'Perfiles', de: 'Profile', fr: 'Profils', pt: 'Perfis', zh: '配置', ja: 'プロファイル', ko: '프로필' }],
  ['Цвет', { en: 'Colour', es: 'Color', de: 'Farbe', fr: 'Couleur', pt: 'Cor', zh: '颜色', ja: 'カラー', ko: '색상' }],
  ['Автояркость', {
    en: 'Auto brightness', es: 'Brillo automático', de: 'Auto-Helligkeit', fr: 'Luminosité auto', pt: 'Brilho automático',
    zh: '自动亮度', ja: '明るさ自動調整', ko: '자동 밝기',
  }],
  ['Тёплый свет', { en: 'Warm light', es: 'Luz cálida', de: 'Warmes Licht', fr: 'Lumière chaude', pt: 'Luz quente', zh: '暖光', ja: 'ウォームライト', ko: '따뜻한 빛' }],
  [' · родное', { en: ' · native', es: ' · nativa', de: ' · nativ', fr: ' · native', pt: ' · nativa', zh: ' · 原生', ja: ' · ネイティブ', ko: ' · 네이티브' }],
  ['В избранное', {
    en: 'Add to favorites', es: 'Añadir a favoritos', de: 'Zu Favoriten hinzufügen', fr: 'Ajouter aux favoris', pt: 'Adicionar aos favoritos',
    zh: '加入收藏', ja: 'お気に入りに追加', ko: '즐겨찾기에 추가',
  }],
  ['сейчас', { en: 'now', es: 'ahora', de: 'jetzt', fr: 'actuel', pt: 'agora', zh: '当前', ja: '現在', ko: '현재' }],
  ['Отметьте размер звёздочкой во всех режимах', {
    en: 'Mark a size with a star in All modes',
    es: 'Marca un tamaño con una estrella en Todos los modos',
    de: 'Markiere eine Größe unter „Alle Modi“ mit einem Stern',
    fr: 'Marquez une taille d’une étoile dans « Tous les modes »',
    pt: 'Marque um tamanho com uma estrela em Todos os modos',
    zh: '在“全部模式”中为尺寸加上星标',
    ja: '「すべてのモード」でサイズに星を付けてください',
    ko: '모든 모드에서 크기에 별표를 표시하세요',
  }],
  ['Все режимы ({n})', {
    en: 'All modes ({n})', es: 'Todos los modos ({n})', de: 'Alle Modi ({n})', fr: 'Tous les modes ({n})', pt: 'Todos os modos ({n})',
    zh: '全部模式（{n}）', ja: 'すべてのモード（{n}）', ko: '모든 모드 ({n})',
  }],
  ['Соотношение {ratio}', {
    en: 'Aspect ratio {ratio}', es: 'Relación de aspecto {ratio}', de: 'Seitenverhältnis {ratio}', fr: 'Format {ratio}', pt: 'Proporção {ratio}',
    zh: '宽高比 {ratio}', ja: 'アスペクト比 {ratio}', ko: '화면비 {ratio}',
  }],
  ['Переименовать', { en: 'Rename', es: 'Renombrar', de: 'Umbenennen', fr: 'Renommer', pt: 'Renomear', zh: '重命名', ja: '名前を変更', ko: '이름 변경' }],
  ['Пусто — название из macOS', {
    en: 'Empty — the name from macOS', es: 'Vacío — el nombre de macOS', de: 'Leer — der Name aus macOS', fr: 'Vide — le nom donné par macOS',
    pt: 'Vazio — o nome do macOS', zh: '留空 — 使用 macOS 中的名称', ja: '空欄 — macOS の名前を使用', ko: '비워 두기 — macOS의 이름 사용',
  }],
  ['Название монитора', {
    en: 'Monitor name', es: 'Nombre del monitor', de: 'Monitorname', fr: 'Nom du moniteur', pt: 'Nome do monitor',
    zh: '显示器名称', ja: 'モニタ名', ko: '모니터 이름',
  }],
  ['Источник сигнала', {
    en: 'Input source', es: 'Fuente de entrada', de: 'Eingangsquelle', fr: 'Source d’entrée', pt: 'Fonte de entrada',
    zh: '输入源', ja: '入力ソース', ko: '입력 소스',
  }],
  ['Монитор не отвечает на запрос входа по DDC — переключение недоступно.', {
    en: 'The monitor does not respond to the DDC input request — switching is unavailable.',
    es: 'El monitor no responde a la consulta de entrada por DDC — no se puede cambiar.',
    de: 'Der Monitor antwortet nicht auf die DDC-Abfrage des Eingangs — Umschalten nicht möglich.',
    fr: 'Le moniteur ne répond pas à la requête d’entrée DDC — changement impossible.',
    pt: 'O monitor não responde à consulta de entrada via DDC — não é possível alternar.',
    zh: '显示器未响应 DDC 输入查询 — 无法切换。',
    ja: 'モニタが DDC の入力照会に応答しません — 切り替えできません。',
    ko: '모니터가 DDC 입력 요청에 응답하지 않습니다 — 전환할 수 없습니다.',
  }],
  ['Текущий (код {read})', {
    en: 'Current (code {read})', es: 'Actual (código {read})', de: 'Aktuell (Code {read})', fr: 'Actuelle (code {read})', pt: 'Atual (código {read})',
    zh: '当前（代码 {read}）', ja: '現在（コード {read}）', ko: '현재 (코드 {read})',
  }],
  ['Если выбрать вход, к которому ничего не подключено, экран станет чёрным. Вернуть картинку можно кнопкой выбора входа на самом мониторе.', {
    en: 'If you pick an input with nothing connected, the screen will go black. To get the picture back, use the input select button on the monitor itself.',
    es: 'Si eliges una entrada sin nada conectado, la pantalla se quedará en negro. Para recuperar la imagen, usa el botón de selección de entrada del propio monitor.',
    de: 'Wählst du einen Eingang, an dem nichts angeschlossen ist, bleibt der Monitor schwarz. Das Bild holst du mit der Eingangswahltaste am Monitor selbst zurück.',
    fr: 'Si vous choisissez une entrée où rien n’est branché, l’écran deviendra noir. Pour retrouver l’image, utilisez le bouton de sélection d’entrée du moniteur lui-même.',
    pt: 'Se você escolher uma entrada sem nada conectado, a tela ficará preta. Para recuperar a imagem, use o botão de seleção de entrada do próprio monitor.',
    zh: '如果选择了未连接任何设备的输入，屏幕会变黑。要恢复画面，请使用显示器本身的输入选择按钮。',
    ja: '何も接続されていない入力を選ぶと、画面が真っ暗になります。映像を戻すには、モニタ本体の入力切替ボタンを使ってください。',
    ko: '아무것도 연결되지 않은 입력을 선택하면 화면이 검게 됩니다. 화면을 되돌리려면 모니터 본체의 입력 선택 버튼을 사용하세요.',
  }],
  ['Переключить', { en: 'Switch', es: 'Cambiar', de: 'Umschalten', fr: 'Basculer', pt: 'Alternar', zh: '切换', ja: '切り替え', ko: '전환' }],
  ['Вход переключён', {
    en: 'Input switched', es: 'Entrada cambiada', de: 'Eingang umgeschaltet', fr: 'Entrée changée', pt: 'Entrada alternada',
    zh: '输入已切换', ja: '入力を切り替えました', ko: '입력을 전환했습니다',
  }],

  // ---- quick panel ----
  ['Внешних мониторов нет', {
    en: 'No external monitors',
    es: 'No hay monitores externos',
    de: 'Keine externen Monitore',
    fr: 'Aucun moniteur externe',
    pt: 'Nenhum monitor externo',
    zh: '没有外接显示器',
    ja: '外部モニタはありません',
    ko: '외부 모니터 없음',
  }],
  ['Без звука', { en: 'Mute', es: 'Silenciar', de: 'Stumm', fr: 'Muet', pt: 'Silenciar', zh: '静音', ja: '消音', ko: '음소거' }],
  ['Громкость', { en: 'Volume', es: 'Volumen', de: 'Lautstärke', fr: 'Volume', pt: 'Volume', zh: '音量', ja: '音量', ko: '볼륨' }],
  ['Night Shift на всех экранах', {
    en: 'Night Shift on every screen',
    es: 'Night Shift en todas las pantallas',
    de: 'Night Shift auf allen Monitoren',
    fr: 'Night Shift sur tous les écrans',
    pt: 'Night Shift em todas as telas',
    zh: '所有屏幕启用夜览',
    ja: 'すべての画面で Night Shift',
    ko: '모든 화면에 Night Shift',
  }],
  ['Не давать Mac уснуть', {
    en: 'Keep Mac awake',
    es: 'Mantener el Mac activo',
    de: 'Mac wach halten',
    fr: 'Garder le Mac éveillé',
    pt: 'Manter o Mac acordado',
    zh: '阻止 Mac 睡眠',
    ja: 'Mac をスリープさせない',
    ko: 'Mac 잠자기 방지',
  }],
  ['Mac и экран', { en: 'Mac and display', es: 'Mac y pantalla', de: 'Mac und Monitor', fr: 'Mac et écran', pt: 'Mac e tela', zh: 'Mac 和显示器', ja: 'Mac とディスプレイ', ko: 'Mac과 디스플레이' }],
  ['Только Mac', { en: 'Mac only', es: 'Solo el Mac', de: 'Nur Mac', fr: 'Mac seulement', pt: 'Só o Mac', zh: '仅 Mac', ja: 'Mac のみ', ko: 'Mac만' }],
  ['до {t}', { en: 'until {t}', es: 'hasta las {t}', de: 'bis {t}', fr: 'jusqu’à {t}', pt: 'até {t}', zh: '直到 {t}', ja: '{t} まで', ko: '{t}까지' }],
  ['Тема', { en: 'Theme', es: 'Tema', de: 'Design', fr: 'Thème', pt: 'Tema', zh: '主题', ja: 'テーマ', ko: '테마' }],
  ['Авто', { en: 'Auto', es: 'Auto', de: 'Auto', fr: 'Auto', pt: 'Auto', zh: '自动', ja: '自動', ko: '자동' }],
  ['Как в системе', {
    en: 'Same as system',
    es: 'Igual que el sistema',
    de: 'Wie im System',
    fr: 'Comme le système',
    pt: 'Igual ao sistema',
    zh: '跟随系统',
    ja: 'システムと同じ',
    ko: '시스템과 동일',
  }],
  ['Светлая', { en: 'Light', es: 'Claro', de: 'Hell', fr: 'Clair', pt: 'Claro', zh: '浅色', ja: 'ライト', ko: '라이트' }],
  ['Тёмная', { en: 'Dark', es: 'Oscuro', de: 'Dunkel', fr: 'Sombre', pt: 'Escuro', zh: '深色', ja: 'ダーク', ko: '다크' }],
  ['Разрешение по умолчанию', {
    en: 'Default resolution',
    es: 'Resolución predeterminada',
    de: 'Standardauflösung',
    fr: 'Résolution par défaut',
    pt: 'Resolução padrão',
    zh: '默认分辨率',
    ja: 'デフォルトの解像度',
    ko: '기본 해상도',
  }],
  ['Вернуть всем мониторам размер, который macOS ставит по умолчанию. Применяется сразу, без таймера.', {
    en: 'Return every monitor to the size macOS sets by default. Applies at once, without a countdown.',
    es: 'Devuelve todos los monitores al tamaño que macOS usa por defecto. Se aplica al instante, sin cuenta atrás.',
    de: 'Setzt alle Monitore auf die Größe zurück, die macOS standardmäßig wählt. Wirkt sofort, ohne Countdown.',
    fr: 'Remet chaque moniteur à la taille que macOS choisit par défaut. S’applique aussitôt, sans compte à rebours.',
    pt: 'Volta todos os monitores ao tamanho que o macOS define por padrão. Aplica-se na hora, sem contagem regressiva.',
    zh: '将所有显示器恢复为 macOS 默认的尺寸。立即生效，没有倒计时。',
    ja: 'すべてのモニタを macOS の既定のサイズに戻します。カウントダウンなしですぐに適用されます。',
    ko: '모든 모니터를 macOS 기본 크기로 되돌립니다. 카운트다운 없이 바로 적용됩니다.',
  }],
  ['Открыть Tessaron', {
    en: 'Open Tessaron',
    es: 'Abrir Tessaron',
    de: 'Tessaron öffnen',
    fr: 'Ouvrir Tessaron',
    pt: 'Abrir o Tessaron',
    zh: '打开 Tessaron',
    ja: 'Tessaron を開く',
    ko: 'Tessaron 열기',
  }],
  ['Выход', { en: 'Quit', es: 'Salir', de: 'Beenden', fr: 'Quitter', pt: 'Sair', zh: '退出', ja: '終了', ko: '종료' }],

  // ---- fan helper messages (back-end error texts and status details) ----
  ['вентиляторов не найдено', {
    en: 'no fans found', es: 'no se encontraron ventiladores', de: 'keine Lüfter gefunden', fr: 'aucun ventilateur trouvé',
    pt: 'nenhuma ventoinha encontrada', zh: '未找到风扇', ja: 'ファンが見つかりません', ko: '팬을 찾을 수 없습니다',
  }],
  ['доля — целое число {0}-{1}', {
    en: 'share must be an integer {0}-{1}', es: 'la proporción debe ser un entero {0}-{1}', de: 'Anteil muss eine ganze Zahl {0}-{1} sein',
    fr: 'la part doit être un entier {0}-{1}', pt: 'a fração deve ser um inteiro {0}-{1}', zh: '比例必须是 {0}-{1} 的整数',
    ja: '割合は {0}-{1} の整数で指定してください', ko: '비율은 {0}-{1} 사이의 정수여야 합니다',
  }],
  ['запись режима: {0}', {
    en: 'writing mode: {0}', es: 'escritura del modo: {0}', de: 'Schreiben des Modus: {0}', fr: 'écriture du mode : {0}',
    pt: 'gravação do modo: {0}', zh: '写入模式：{0}', ja: 'モードの書き込み: {0}', ko: '모드 쓰기: {0}',
  }],
  ['запись цели: {0}', {
    en: 'writing target: {0}', es: 'escritura del objetivo: {0}', de: 'Schreiben des Zielwerts: {0}', fr: 'écriture de la cible : {0}',
    pt: 'gravação do alvo: {0}', zh: '写入目标：{0}', ja: '目標値の書き込み: {0}', ko: '목표값 쓰기: {0}',
  }],
  ['ключ режима вентилятора не найден', {
    en: 'fan mode key not found', es: 'no se encontró la clave de modo del ventilador', de: 'Lüftermodus-Schlüssel nicht gefunden',
    fr: 'clé de mode du ventilateur introuvable', pt: 'chave de modo da ventoinha não encontrada', zh: '未找到风扇模式键',
    ja: 'ファンモードのキーが見つかりません', ko: '팬 모드 키를 찾을 수 없습니다',
  }],
  ['не удалось прочитать диапазон оборотов', {
    en: 'could not read the fan speed range', es: 'no se pudo leer el rango de velocidad del ventilador',
    de: 'Drehzahlbereich konnte nicht gelesen werden', fr: 'impossible de lire la plage de vitesse du ventilateur',
    pt: 'não foi possível ler a faixa de rotação da ventoinha', zh: '无法读取风扇转速范围',
    ja: 'ファン回転数の範囲を読み取れませんでした', ko: '팬 속도 범위를 읽을 수 없습니다',
  }],
  ['нет датчика температуры или диапазона оборотов — управляет macOS', {
    en: 'no temperature sensor or speed range — macOS is in control',
    es: 'no hay sensor de temperatura ni rango de velocidad — controla macOS',
    de: 'kein Temperatursensor oder Drehzahlbereich — macOS steuert',
    fr: 'pas de capteur de température ni de plage de vitesse — macOS garde la main',
    pt: 'sem sensor de temperatura ou faixa de rotação — o macOS está no controle',
    zh: '没有温度传感器或转速范围 — 由 macOS 控制',
    ja: '温度センサーまたは回転数の範囲がありません — macOS が制御します',
    ko: '온도 센서나 속도 범위가 없습니다 — macOS가 제어합니다',
  }],
  ['кулер не выходит на заданные обороты — управление отдано macOS', {
    en: 'the fan does not reach the requested speed — macOS is in control',
    es: 'el ventilador no alcanza la velocidad pedida — controla macOS',
    de: 'der Lüfter erreicht die gewünschte Drehzahl nicht — macOS steuert',
    fr: 'le ventilateur n’atteint pas la vitesse demandée — macOS garde la main',
    pt: 'a ventoinha não atinge a rotação pedida — o macOS está no controle',
    zh: '风扇达不到设定转速 — 已交由 macOS 控制',
    ja: 'ファンが指定の回転数に達しません — macOS に制御を戻しました',
    ko: '팬이 요청한 속도에 도달하지 않습니다 — macOS가 제어합니다',
  }],
  ['нет ответа', { en: 'no response', es: 'sin respuesta', de: 'keine Antwort', fr: 'pas de réponse', pt: 'sem resposta', zh: '无响应', ja: '応答がありません', ko: '응답이 없습니다' }],
  ['нужно от {0} до {1} точек', {
    en: '{0} to {1} points required', es: 'se necesitan de {0} a {1} puntos', de: '{0} bis {1} Punkte erforderlich', fr: 'il faut de {0} à {1} points',
    pt: 'são necessários de {0} a {1} pontos', zh: '需要 {0} 到 {1} 个点', ja: '{0}〜{1} 個の点が必要です', ko: '점이 {0}~{1}개 필요합니다',
  }],
  ['помощник не запущен', {
    en: 'helper is not running', es: 'el asistente no está en ejecución', de: 'Helfer läuft nicht', fr: 'l’assistant n’est pas lancé',
    pt: 'o auxiliar não está em execução', zh: '辅助程序未运行', ja: 'ヘルパーが起動していません', ko: '도우미가 실행되고 있지 않습니다',
  }],
  ['помощник установлен, но не отвечает (лог: /var/log/quillhaven-helper.log)', {
    en: 'helper is installed but not responding (log: /var/log/quillhaven-helper.log)',
    es: 'el asistente está instalado pero no responde (registro: /var/log/quillhaven-helper.log)',
    de: 'Helfer ist installiert, antwortet aber nicht (Protokoll: /var/log/quillhaven-helper.log)',
    fr: 'l’assistant est installé mais ne répond pas (journal : /var/log/quillhaven-helper.log)',
    pt: 'o auxiliar está instalado, mas não responde (log: /var/log/quillhaven-helper.log)',
    zh: '辅助程序已安装但没有响应（日志：/var/log/quillhaven-helper.log）',
    ja: 'ヘルパーはインストール済みですが応答しません（ログ: /var/log/quillhaven-helper.log）',
    ko: '도우미가 설치되어 있지만 응답하지 않습니다 (로그: /var/log/quillhaven-helper.log)',
  }],
  // The number is the "8" of UTF-8; no language needs it back.
  ['путь к программе не в UTF-{0}', {
    en: 'app path is not valid UTF-8', es: 'la ruta de la aplicación no es UTF-8 válido', de: 'Programmpfad ist kein gültiges UTF-8',
    fr: 'le chemin de l’app n’est pas en UTF-8 valide', pt: 'o caminho do app não é UTF-8 válido', zh: '程序路径不是有效的 UTF-8',
    ja: 'アプリのパスが有効な UTF-8 ではありません', ko: '앱 경로가 올바른 UTF-8이 아닙니다',
  }],
  ['режим {0}, цель {1} вместо {2}', {
    en: 'mode {0}, target {1} instead of {2}', es: 'modo {0}, objetivo {1} en lugar de {2}', de: 'Modus {0}, Ziel {1} statt {2}',
    fr: 'mode {0}, cible {1} au lieu de {2}', pt: 'modo {0}, alvo {1} em vez de {2}', zh: '模式 {0}，目标 {1} 而非 {2}',
    ja: 'モード {0}、目標 {1}（本来は {2}）', ko: '모드 {0}, 목표 {1} ({2} 대신)',
  }],
  ['температура {0}-{1} °C, доля {2}-{3} %', {
    en: 'temperature {0}-{1} °C, share {2}-{3} %', es: 'temperatura {0}-{1} °C, proporción {2}-{3} %', de: 'Temperatur {0}-{1} °C, Anteil {2}-{3} %',
    fr: 'température {0}-{1} °C, part {2}-{3} %', pt: 'temperatura {0}-{1} °C, fração {2}-{3} %', zh: '温度 {0}-{1} °C，比例 {2}-{3} %',
    ja: '温度 {0}-{1} °C、割合 {2}-{3} %', ko: '온도 {0}-{1} °C, 비율 {2}-{3} %',
  }],
  ['температура должна расти, а обороты — не падать', {
    en: 'temperature must rise and fan speed must not drop', es: 'la temperatura debe subir y la velocidad no debe bajar',
    de: 'Temperatur muss steigen und Drehzahl darf nicht fallen', fr: 'la température doit augmenter et la vitesse ne doit pas baisser',
    pt: 'a temperatura deve subir e a rotação não pode cair', zh: '温度必须递增，转速不得下降',
    ja: '温度は上昇し、回転数は下がらないようにしてください', ko: '온도는 올라가고 팬 속도는 내려가지 않아야 합니다',
  }],
  ['температура — целое число', {
    en: 'temperature must be an integer', es: 'la temperatura debe ser un número entero', de: 'Temperatur muss eine ganze Zahl sein',
    fr: 'la température doit être un entier', pt: 'a temperatura deve ser um número inteiro', zh: '温度必须是整数',
    ja: '温度は整数で指定してください', ko: '온도는 정수여야 합니다',
  }],
  ['точка вида «температура:доля»', {
    en: 'point in the form "temperature:share"', es: 'punto con el formato «temperatura:proporción»', de: 'Punkt im Format „Temperatur:Anteil“',
    fr: 'point au format « température:part »', pt: 'ponto no formato "temperatura:fração"', zh: '点的格式应为“温度:比例”',
    ja: '点は「温度:割合」の形式で指定してください', ko: '점은 "온도:비율" 형식이어야 합니다',
  }],
  ['отменено', { en: 'cancelled', es: 'cancelado', de: 'abgebrochen', fr: 'annulé', pt: 'cancelado', zh: '已取消', ja: 'キャンセルしました', ko: '취소됨' }],
  ['Ориентиры для Apple Silicon. Режим «Профиль» растит обороты плавно между порогами профиля и никогда не опускает их ниже минимума самого кулера.', {
    en: 'Guidelines for Apple Silicon. "Profile" mode raises speed smoothly between the profile thresholds and never drops below the fan\'s own minimum.',
    es: 'Referencias para Apple Silicon. El modo «Perfil» sube la velocidad suavemente entre los umbrales del perfil y nunca la baja del mínimo del propio ventilador.',
    de: 'Richtwerte für Apple Silicon. Der Modus „Profil“ erhöht die Drehzahl sanft zwischen den Schwellen des Profils und geht nie unter das Minimum des Lüfters selbst.',
    fr: 'Repères pour Apple Silicon. Le mode « Profil » augmente la vitesse en douceur entre les seuils du profil et ne descend jamais sous le minimum du ventilateur lui-même.',
    pt: 'Referências para Apple Silicon. O modo "Perfil" aumenta a rotação suavemente entre os limites do perfil e nunca a deixa abaixo do mínimo da própria ventoinha.',
    zh: 'Apple Silicon 参考值。“方案”模式会在方案阈值之间平滑提高转速，且绝不低于风扇自身的最低转速。',
    ja: 'Apple Silicon 向けの目安です。「プロファイル」モードはプロファイルのしきい値の間で回転数をなめらかに上げ、ファン自体の最低回転数を下回ることはありません。',
    ko: 'Apple Silicon 기준값입니다. "프로필" 모드는 프로필 임곗값 사이에서 속도를 부드럽게 올리며, 팬 자체의 최소 속도 아래로는 절대 내리지 않습니다.',
  }],
];

export const STRINGS = [
  ...BASE_STRINGS,
  ...SETTINGS_STRINGS,
  ...MONITOR_TABS_STRINGS,
  ...SYSTEM_STRINGS,
  ...THEME_STRINGS,
  ...ERROR_STRINGS,
];
