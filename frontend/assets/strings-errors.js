// Texts of back-end error texts the pages show (numbers replaced by {0}, {1}, ...), keyed by the Russian source text; joined into STRINGS
// by strings.js. Same rules as there.
//
// Most of the back end's texts are English at the source: their key is the
// English text as the back end sends it, and they carry a Russian entry
// ("ru") as well, so that they are translated in all nine languages. The
// fan helper's Russian texts live in strings.js.

export const ERROR_STRINGS = [
  // ---- DDC/CI ----
  ['monitor did not answer DDC (unsupported or busy)', {
    ru: 'монитор не ответил по DDC (не поддерживает или занят)',
    en: 'monitor did not answer DDC (unsupported or busy)',
    es: 'el monitor no respondió por DDC (no compatible u ocupado)',
    de: 'Monitor hat über DDC nicht geantwortet (nicht unterstützt oder belegt)',
    fr: 'le moniteur n’a pas répondu en DDC (non pris en charge ou occupé)',
    pt: 'o monitor não respondeu via DDC (sem suporte ou ocupado)',
    zh: '显示器未响应 DDC（不支持或正忙）',
    ja: 'モニタが DDC に応答しませんでした（非対応または使用中）',
    ko: '모니터가 DDC에 응답하지 않았습니다(미지원 또는 사용 중)',
  }],
  ['no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)', {
    ru: 'у этого монитора нет канала DDC (встроенный, виртуальный или подключён не через DP/HDMI/USB-C)',
    en: 'no DDC channel for this display (built-in, virtual or not connected over DP/HDMI/USB-C)',
    es: 'esta pantalla no tiene canal DDC (integrada, virtual o no conectada por DP/HDMI/USB-C)',
    de: 'kein DDC-Kanal für diesen Monitor (eingebaut, virtuell oder nicht über DP/HDMI/USB-C angeschlossen)',
    fr: 'aucun canal DDC pour cet écran (intégré, virtuel ou non branché en DP/HDMI/USB-C)',
    pt: 'esta tela não tem canal DDC (integrada, virtual ou não conectada por DP/HDMI/USB-C)',
    zh: '此显示器没有 DDC 通道（内建、虚拟，或未通过 DP/HDMI/USB-C 连接）',
    ja: 'このディスプレイには DDC チャンネルがありません（内蔵、仮想、または DP/HDMI/USB-C 以外で接続）',
    ko: '이 디스플레이에는 DDC 채널이 없습니다(내장, 가상 또는 DP/HDMI/USB-C 외 연결)',
  }],
  ['monitor does not support this DDC control', {
    ru: 'монитор не поддерживает эту настройку DDC',
    en: 'monitor does not support this DDC control',
    es: 'el monitor no admite este control DDC',
    de: 'Monitor unterstützt diese DDC-Einstellung nicht',
    fr: 'le moniteur ne prend pas en charge ce réglage DDC',
    pt: 'o monitor não suporta este controle DDC',
    zh: '显示器不支持此 DDC 控制项',
    ja: 'モニタはこの DDC 項目に対応していません',
    ko: '모니터가 이 DDC 항목을 지원하지 않습니다',
  }],
  ['VCP code not allowed', {
    ru: 'этот код VCP запрещён',
    en: 'VCP code not allowed',
    es: 'código VCP no permitido',
    de: 'VCP-Code nicht erlaubt',
    fr: 'code VCP non autorisé',
    pt: 'código VCP não permitido',
    zh: '不允许的 VCP 代码',
    ja: 'この VCP コードは許可されていません',
    ko: '허용되지 않은 VCP 코드입니다',
  }],
  ['display has no IORegistry location', {
    ru: 'у монитора нет места в IORegistry',
    en: 'display has no IORegistry location',
    es: 'la pantalla no tiene ubicación en IORegistry',
    de: 'Monitor hat keinen Ort in der IORegistry',
    fr: 'l’écran n’a pas d’emplacement dans l’IORegistry',
    pt: 'a tela não tem local no IORegistry',
    zh: '显示器在 IORegistry 中没有位置',
    ja: 'ディスプレイの IORegistry 上の位置がありません',
    ko: '디스플레이의 IORegistry 위치가 없습니다',
  }],
  ['framebuffer not found', {
    ru: 'фреймбуфер не найден', en: 'framebuffer not found', es: 'no se encontró el framebuffer', de: 'Framebuffer nicht gefunden',
    fr: 'framebuffer introuvable', pt: 'framebuffer não encontrado', zh: '未找到帧缓冲区', ja: 'フレームバッファが見つかりません',
    ko: '프레임버퍼를 찾을 수 없습니다',
  }],
  ['framebuffer id unavailable', {
    ru: 'номер фреймбуфера недоступен', en: 'framebuffer id unavailable', es: 'el identificador del framebuffer no está disponible',
    de: 'Framebuffer-Kennung nicht verfügbar', fr: 'identifiant du framebuffer indisponible', pt: 'identificador do framebuffer indisponível',
    zh: '无法获取帧缓冲区编号', ja: 'フレームバッファの ID を取得できません', ko: '프레임버퍼 ID를 사용할 수 없습니다',
  }],
  ['IORegistry iteration failed', {
    ru: 'не удалось обойти IORegistry', en: 'IORegistry iteration failed', es: 'falló el recorrido de IORegistry',
    de: 'Durchlaufen der IORegistry fehlgeschlagen', fr: 'le parcours de l’IORegistry a échoué', pt: 'falha ao percorrer o IORegistry',
    zh: '遍历 IORegistry 失败', ja: 'IORegistry の走査に失敗しました', ko: 'IORegistry 탐색에 실패했습니다',
  }],
  ['I/O error {0}', {
    ru: 'ошибка ввода-вывода {0}', en: 'I/O error {0}', es: 'error de E/S {0}', de: 'E/A-Fehler {0}', fr: 'erreur d’E/S {0}',
    pt: 'erro de E/S {0}', zh: 'I/O 错误 {0}', ja: '入出力エラー {0}', ko: '입출력 오류 {0}',
  }],

  // ---- displays and modes ----
  ['CoreGraphics error {0}', {
    ru: 'ошибка CoreGraphics {0}', en: 'CoreGraphics error {0}', es: 'error de CoreGraphics {0}', de: 'CoreGraphics-Fehler {0}',
    fr: 'erreur CoreGraphics {0}', pt: 'erro do CoreGraphics {0}', zh: 'CoreGraphics 错误 {0}', ja: 'CoreGraphics エラー {0}',
    ko: 'CoreGraphics 오류 {0}',
  }],
  ['CoreGraphics error -{0}', {
    ru: 'ошибка CoreGraphics -{0}', en: 'CoreGraphics error -{0}', es: 'error de CoreGraphics -{0}', de: 'CoreGraphics-Fehler -{0}',
    fr: 'erreur CoreGraphics -{0}', pt: 'erro do CoreGraphics -{0}', zh: 'CoreGraphics 错误 -{0}', ja: 'CoreGraphics エラー -{0}',
    ko: 'CoreGraphics 오류 -{0}',
  }],
  ['the system could not keep the setting', {
    ru: 'система не смогла сохранить настройку', en: 'the system could not keep the setting',
    es: 'el sistema no pudo guardar el ajuste', de: 'das System konnte die Einstellung nicht behalten',
    fr: 'le système n’a pas pu conserver le réglage', pt: 'o sistema não conseguiu manter o ajuste',
    zh: '系统未能保留该设置', ja: 'システムが設定を保持できませんでした', ko: '시스템이 설정을 유지하지 못했습니다',
  }],
  ['display {0} has no mode {1}', {
    ru: 'у монитора {0} нет режима {1}', en: 'display {0} has no mode {1}', es: 'la pantalla {0} no tiene el modo {1}',
    de: 'Monitor {0} hat keinen Modus {1}', fr: 'l’écran {0} n’a pas de mode {1}', pt: 'a tela {0} não tem o modo {1}',
    zh: '显示器 {0} 没有模式 {1}', ja: 'ディスプレイ {0} にモード {1} はありません', ko: '디스플레이 {0}에 모드 {1}이(가) 없습니다',
  }],
  ['the program is quitting', {
    ru: 'программа завершает работу', en: 'the program is quitting', es: 'el programa se está cerrando',
    de: 'das Programm wird beendet', fr: 'le programme est en train de quitter', pt: 'o programa está sendo encerrado',
    zh: '程序正在退出', ja: 'プログラムを終了しています', ko: '프로그램이 종료되는 중입니다',
  }],
  ['current mode unknown', {
    ru: 'текущий режим неизвестен', en: 'current mode unknown', es: 'modo actual desconocido', de: 'aktueller Modus unbekannt',
    fr: 'mode actuel inconnu', pt: 'modo atual desconhecido', zh: '当前模式未知', ja: '現在のモードが不明です', ko: '현재 모드를 알 수 없습니다',
  }],
  ['confirm or revert the last change first', {
    ru: 'сначала оставьте или верните прошлое изменение', en: 'confirm or revert the last change first',
    es: 'primero mantén o revierte el último cambio', de: 'zuerst die letzte Änderung beibehalten oder zurücksetzen',
    fr: 'conservez ou rétablissez d’abord la dernière modification', pt: 'primeiro mantenha ou reverta a última alteração',
    zh: '请先保留或还原上一次更改', ja: '先に直前の変更を維持するか元に戻してください', ko: '먼저 마지막 변경을 유지하거나 되돌리세요',
  }],
  ['confirm or revert the new mode first', {
    ru: 'сначала оставьте или верните новый режим', en: 'confirm or revert the new mode first',
    es: 'primero mantén o revierte el modo nuevo', de: 'zuerst den neuen Modus beibehalten oder zurücksetzen',
    fr: 'conservez ou rétablissez d’abord le nouveau mode', pt: 'primeiro mantenha ou reverta o novo modo',
    zh: '请先保留或还原新模式', ja: '先に新しいモードを維持するか元に戻してください', ko: '먼저 새 모드를 유지하거나 되돌리세요',
  }],
  ['display not found', {
    ru: 'монитор не найден', en: 'display not found', es: 'no se encontró la pantalla', de: 'Monitor nicht gefunden',
    fr: 'écran introuvable', pt: 'tela não encontrada', zh: '未找到显示器', ja: 'ディスプレイが見つかりません', ko: '디스플레이를 찾을 수 없습니다',
  }],
  ['cannot turn off the only display', {
    ru: 'нельзя выключить единственный монитор', en: 'cannot turn off the only display', es: 'no se puede apagar la única pantalla',
    de: 'der einzige Monitor kann nicht ausgeschaltet werden', fr: 'impossible d’éteindre le seul écran', pt: 'não é possível desligar a única tela',
    zh: '无法关闭唯一的显示器', ja: '唯一のディスプレイはオフにできません', ko: '하나뿐인 디스플레이는 끌 수 없습니다',
  }],
  ['names.json is not an object', {
    ru: 'names.json повреждён: ожидался объект', en: 'names.json is not an object', es: 'names.json no es un objeto',
    de: 'names.json ist kein Objekt', fr: 'names.json n’est pas un objet', pt: 'names.json não é um objeto',
    zh: 'names.json 不是对象', ja: 'names.json がオブジェクトではありません', ko: 'names.json이 객체가 아닙니다',
  }],
  ['a name is not text', {
    ru: 'одно из названий — не текст', en: 'a name is not text', es: 'un nombre no es texto', de: 'ein Name ist kein Text',
    fr: 'un nom n’est pas du texte', pt: 'um nome não é texto', zh: '某个名称不是文本', ja: '名前の一つがテキストではありません',
    ko: '이름 중 하나가 텍스트가 아닙니다',
  }],
  ['not available on this macOS: CGSConfigureDisplayMode', {
    ru: 'недоступно в этой версии macOS: CGSConfigureDisplayMode', en: 'not available on this macOS: CGSConfigureDisplayMode',
    es: 'no disponible en esta versión de macOS: CGSConfigureDisplayMode', de: 'unter dieser macOS-Version nicht verfügbar: CGSConfigureDisplayMode',
    fr: 'indisponible sur cette version de macOS : CGSConfigureDisplayMode', pt: 'indisponível nesta versão do macOS: CGSConfigureDisplayMode',
    zh: '此 macOS 版本不可用：CGSConfigureDisplayMode', ja: 'この macOS では使用できません：CGSConfigureDisplayMode',
    ko: '이 macOS에서는 사용할 수 없습니다: CGSConfigureDisplayMode',
  }],
  ['not available on this macOS: SLSConfigureDisplayEnabled', {
    ru: 'недоступно в этой версии macOS: SLSConfigureDisplayEnabled', en: 'not available on this macOS: SLSConfigureDisplayEnabled',
    es: 'no disponible en esta versión de macOS: SLSConfigureDisplayEnabled', de: 'unter dieser macOS-Version nicht verfügbar: SLSConfigureDisplayEnabled',
    fr: 'indisponible sur cette version de macOS : SLSConfigureDisplayEnabled', pt: 'indisponível nesta versão do macOS: SLSConfigureDisplayEnabled',
    zh: '此 macOS 版本不可用：SLSConfigureDisplayEnabled', ja: 'この macOS では使用できません：SLSConfigureDisplayEnabled',
    ko: '이 macOS에서는 사용할 수 없습니다: SLSConfigureDisplayEnabled',
  }],
  ['not available on this macOS: CGS mode list', {
    ru: 'недоступно в этой версии macOS: список режимов CGS', en: 'not available on this macOS: CGS mode list',
    es: 'no disponible en esta versión de macOS: lista de modos CGS', de: 'unter dieser macOS-Version nicht verfügbar: CGS-Modusliste',
    fr: 'indisponible sur cette version de macOS : liste des modes CGS', pt: 'indisponível nesta versão do macOS: lista de modos CGS',
    zh: '此 macOS 版本不可用：CGS 模式列表', ja: 'この macOS では使用できません：CGS モード一覧',
    ko: '이 macOS에서는 사용할 수 없습니다: CGS 모드 목록',
  }],
  ['not available on this macOS: IOAVServiceWriteI{0}C', {
    ru: 'недоступно в этой версии macOS: IOAVServiceWriteI{0}C', en: 'not available on this macOS: IOAVServiceWriteI{0}C',
    es: 'no disponible en esta versión de macOS: IOAVServiceWriteI{0}C', de: 'unter dieser macOS-Version nicht verfügbar: IOAVServiceWriteI{0}C',
    fr: 'indisponible sur cette version de macOS : IOAVServiceWriteI{0}C', pt: 'indisponível nesta versão do macOS: IOAVServiceWriteI{0}C',
    zh: '此 macOS 版本不可用：IOAVServiceWriteI{0}C', ja: 'この macOS では使用できません：IOAVServiceWriteI{0}C',
    ko: '이 macOS에서는 사용할 수 없습니다: IOAVServiceWriteI{0}C',
  }],
  ['not available on this macOS: IOAVServiceReadI{0}C', {
    ru: 'недоступно в этой версии macOS: IOAVServiceReadI{0}C', en: 'not available on this macOS: IOAVServiceReadI{0}C',
    es: 'no disponible en esta versión de macOS: IOAVServiceReadI{0}C', de: 'unter dieser macOS-Version nicht verfügbar: IOAVServiceReadI{0}C',
    fr: 'indisponible sur cette version de macOS : IOAVServiceReadI{0}C', pt: 'indisponível nesta versão do macOS: IOAVServiceReadI{0}C',
    zh: '此 macOS 版本不可用：IOAVServiceReadI{0}C', ja: 'この macOS では使用できません：IOAVServiceReadI{0}C',
    ko: '이 macOS에서는 사용할 수 없습니다: IOAVServiceReadI{0}C',
  }],

  // ---- virtual displays and HiDPI overrides ----
  ['not available on this macOS: CGVirtualDisplay', {
    ru: 'недоступно в этой версии macOS: CGVirtualDisplay', en: 'not available on this macOS: CGVirtualDisplay',
    es: 'no disponible en esta versión de macOS: CGVirtualDisplay', de: 'unter dieser macOS-Version nicht verfügbar: CGVirtualDisplay',
    fr: 'indisponible sur cette version de macOS : CGVirtualDisplay', pt: 'indisponível nesta versão do macOS: CGVirtualDisplay',
    zh: '此 macOS 版本不可用：CGVirtualDisplay', ja: 'この macOS では使用できません：CGVirtualDisplay',
    ko: '이 macOS에서는 사용할 수 없습니다: CGVirtualDisplay',
  }],
  ['virtual display exposes no HiDPI {0}x{1} mode', {
    ru: 'у виртуального монитора нет режима HiDPI {0}x{1}', en: 'virtual display exposes no HiDPI {0}x{1} mode',
    es: 'la pantalla virtual no ofrece el modo HiDPI {0}x{1}', de: 'der virtuelle Monitor bietet keinen HiDPI-Modus {0}x{1}',
    fr: 'l’écran virtuel ne propose pas de mode HiDPI {0}x{1}', pt: 'a tela virtual não oferece o modo HiDPI {0}x{1}',
    zh: '虚拟显示器没有 HiDPI {0}x{1} 模式', ja: '仮想ディスプレイに HiDPI {0}x{1} モードがありません',
    ko: '가상 디스플레이에 HiDPI {0}x{1} 모드가 없습니다',
  }],
  ['size out of range ({0}x{1} .. {2})', {
    ru: 'размер вне допустимого ({0}x{1} .. {2})', en: 'size out of range ({0}x{1} .. {2})', es: 'tamaño fuera de rango ({0}x{1} .. {2})',
    de: 'Größe außerhalb des Bereichs ({0}x{1} .. {2})', fr: 'taille hors limites ({0}x{1} .. {2})', pt: 'tamanho fora do intervalo ({0}x{1} .. {2})',
    zh: '尺寸超出范围（{0}x{1} .. {2}）', ja: 'サイズが範囲外です（{0}x{1} .. {2}）', ko: '크기가 범위를 벗어났습니다({0}x{1} .. {2})',
  }],
  ['dispatch queue', {
    ru: 'не удалось создать очередь задач', en: 'could not create the dispatch queue', es: 'no se pudo crear la cola de tareas',
    de: 'Aufgabenwarteschlange konnte nicht erstellt werden', fr: 'impossible de créer la file de tâches', pt: 'não foi possível criar a fila de tarefas',
    zh: '无法创建任务队列', ja: 'タスクキューを作成できませんでした', ko: '작업 대기열을 만들 수 없습니다',
  }],
  ['macOS refused to create the virtual display', {
    ru: 'macOS отказалась создать виртуальный монитор', en: 'macOS refused to create the virtual display',
    es: 'macOS se negó a crear la pantalla virtual', de: 'macOS hat das Erstellen des virtuellen Monitors abgelehnt',
    fr: 'macOS a refusé de créer l’écran virtuel', pt: 'o macOS recusou criar a tela virtual',
    zh: 'macOS 拒绝创建虚拟显示器', ja: 'macOS が仮想ディスプレイの作成を拒否しました', ko: 'macOS가 가상 디스플레이 생성을 거부했습니다',
  }],
  ['applySettings failed', {
    ru: 'не удалось применить настройки виртуального монитора', en: 'could not apply the virtual display’s settings',
    es: 'no se pudo aplicar la configuración de la pantalla virtual', de: 'Einstellungen des virtuellen Monitors konnten nicht angewendet werden',
    fr: 'impossible d’appliquer les réglages de l’écran virtuel', pt: 'não foi possível aplicar as configurações da tela virtual',
    zh: '无法应用虚拟显示器的设置', ja: '仮想ディスプレイの設定を適用できませんでした', ko: '가상 디스플레이 설정을 적용할 수 없습니다',
  }],
  ['virtual display has no id', {
    ru: 'у виртуального монитора нет номера', en: 'virtual display has no id', es: 'la pantalla virtual no tiene identificador',
    de: 'der virtuelle Monitor hat keine Kennung', fr: 'l’écran virtuel n’a pas d’identifiant', pt: 'a tela virtual não tem identificador',
    zh: '虚拟显示器没有编号', ja: '仮想ディスプレイに ID がありません', ko: '가상 디스플레이에 ID가 없습니다',
  }],
  ['not a Tessaron virtual display', {
    ru: 'это не виртуальный монитор Tessaron', en: 'not a Tessaron virtual display', es: 'no es una pantalla virtual de Tessaron',
    de: 'kein virtueller Monitor von Tessaron', fr: 'ce n’est pas un écran virtuel de Tessaron', pt: 'não é uma tela virtual do Tessaron',
    zh: '不是 Tessaron 创建的虚拟显示器', ja: 'Tessaron の仮想ディスプレイではありません', ko: 'Tessaron 가상 디스플레이가 아닙니다',
  }],
  ['no valid resolutions', {
    ru: 'нет ни одного верного размера', en: 'no valid resolutions', es: 'ninguna resolución válida', de: 'keine gültigen Auflösungen',
    fr: 'aucune résolution valide', pt: 'nenhuma resolução válida', zh: '没有有效的分辨率', ja: '有効な解像度がありません', ko: '유효한 해상도가 없습니다',
  }],
  ['no modes', {
    ru: 'нет режимов', en: 'no modes', es: 'no hay modos', de: 'keine Modi', fr: 'aucun mode', pt: 'nenhum modo', zh: '没有模式',
    ja: 'モードがありません', ko: '모드가 없습니다',
  }],
  ['unsafe path', {
    ru: 'небезопасный путь', en: 'unsafe path', es: 'ruta no segura', de: 'unsicherer Pfad', fr: 'chemin non sûr', pt: 'caminho inseguro',
    zh: '路径不安全', ja: '安全でないパスです', ko: '안전하지 않은 경로입니다',
  }],

  // ---- profiles, automatic brightness, colour ----
  ['profile name: {0}-{1} characters', {
    ru: 'название профиля: от {0} до {1} символов', en: 'profile name: {0}-{1} characters', es: 'nombre del perfil: de {0} a {1} caracteres',
    de: 'Profilname: {0}–{1} Zeichen', fr: 'nom du profil : de {0} à {1} caractères', pt: 'nome do perfil: de {0} a {1} caracteres',
    zh: '方案名称：{0}-{1} 个字符', ja: 'プロファイル名：{0}〜{1} 文字', ko: '프로필 이름: {0}~{1}자',
  }],
  ['scene: strength {0}-{1}, theme light/dark/system', {
    ru: 'сцена: сила от {0} до {1}, тема light/dark/system', en: 'scene: strength {0}-{1}, theme light/dark/system',
    es: 'escena: intensidad de {0} a {1}, tema light/dark/system', de: 'Szene: Stärke {0}–{1}, Thema light/dark/system',
    fr: 'scène : intensité de {0} à {1}, thème light/dark/system', pt: 'cena: intensidade de {0} a {1}, tema light/dark/system',
    zh: '场景：强度 {0}-{1}，主题 light/dark/system', ja: 'シーン：強さ {0}〜{1}、テーマ light/dark/system',
    ko: '장면: 강도 {0}~{1}, 테마 light/dark/system',
  }],
  ['brightness {0}-{1}, input {2}-{3}', {
    ru: 'яркость от {0} до {1}, вход от {2} до {3}', en: 'brightness {0}-{1}, input {2}-{3}', es: 'brillo de {0} a {1}, entrada de {2} a {3}',
    de: 'Helligkeit {0}–{1}, Eingang {2}–{3}', fr: 'luminosité de {0} à {1}, entrée de {2} à {3}', pt: 'brilho de {0} a {1}, entrada de {2} a {3}',
    zh: '亮度 {0}-{1}，输入 {2}-{3}', ja: '明るさ {0}〜{1}、入力 {2}〜{3}', ko: '밝기 {0}~{1}, 입력 {2}~{3}',
  }],
  ['at most {0} profiles per monitor', {
    ru: 'не больше {0} профилей на монитор', en: 'at most {0} profiles per monitor', es: 'como máximo {0} perfiles por monitor',
    de: 'höchstens {0} Profile pro Monitor', fr: '{0} profils au plus par moniteur', pt: 'no máximo {0} perfis por monitor',
    zh: '每台显示器最多 {0} 个方案', ja: 'モニタごとのプロファイルは最大 {0} 個です', ko: '모니터당 프로필은 최대 {0}개입니다',
  }],
  ['mode {0}×{1} is not available on this monitor', {
    ru: 'режим {0}×{1} недоступен на этом мониторе', en: 'mode {0}×{1} is not available on this monitor',
    es: 'el modo {0}×{1} no está disponible en este monitor', de: 'Modus {0}×{1} ist auf diesem Monitor nicht verfügbar',
    fr: 'le mode {0}×{1} n’est pas disponible sur ce moniteur', pt: 'o modo {0}×{1} não está disponível neste monitor',
    zh: '此显示器不支持 {0}×{1} 模式', ja: 'このモニタでは {0}×{1} モードを使用できません', ko: '이 모니터에서는 {0}×{1} 모드를 사용할 수 없습니다',
  }],
  ['no monitor has this profile', {
    ru: 'ни у одного монитора нет этого профиля', en: 'no monitor has this profile', es: 'ningún monitor tiene este perfil',
    de: 'kein Monitor hat dieses Profil', fr: 'aucun moniteur n’a ce profil', pt: 'nenhum monitor tem este perfil',
    zh: '没有显示器使用此方案', ja: 'このプロファイルを持つモニタはありません', ko: '이 프로필을 가진 모니터가 없습니다',
  }],
  ['done on {0}', {
    ru: 'применено на {0}', en: 'done on {0}', es: 'aplicado en {0}', de: 'angewendet auf {0}', fr: 'appliqué sur {0}', pt: 'aplicado em {0}',
    zh: '已应用到 {0} 台', ja: '{0} 台に適用', ko: '{0}대에 적용됨',
  }],
  ['warm light', {
    ru: 'тёплый свет', en: 'warm light', es: 'luz cálida', de: 'warmes Licht', fr: 'lumière chaude', pt: 'luz quente', zh: '暖光',
    ja: '暖色光', ko: '따뜻한 빛',
  }],
  ['the monitor does not report its colour mode', {
    ru: 'монитор не сообщает свой цветовой режим', en: 'the monitor does not report its colour mode',
    es: 'el monitor no informa de su modo de color', de: 'der Monitor meldet seinen Farbmodus nicht',
    fr: 'le moniteur n’indique pas son mode de couleur', pt: 'o monitor não informa seu modo de cor',
    zh: '显示器未报告其色彩模式', ja: 'モニタがカラーモードを報告しません', ko: '모니터가 색상 모드를 알려주지 않습니다',
  }],
  ['schedule needs {0}..{1} points', {
    ru: 'в расписании нужно от {0} до {1} точек', en: 'schedule needs {0}..{1} points', es: 'el horario necesita de {0} a {1} puntos',
    de: 'der Zeitplan braucht {0} bis {1} Punkte', fr: 'le planning nécessite de {0} à {1} points', pt: 'a programação precisa de {0} a {1} pontos',
    zh: '时间表需要 {0} 到 {1} 个点', ja: 'スケジュールには {0}〜{1} 個の点が必要です', ko: '일정에는 {0}~{1}개의 점이 필요합니다',
  }],
  ['bad schedule point', {
    ru: 'неверная точка расписания', en: 'bad schedule point', es: 'punto del horario no válido', de: 'ungültiger Punkt im Zeitplan',
    fr: 'point du planning non valide', pt: 'ponto da programação inválido', zh: '时间表中的点无效', ja: 'スケジュールの点が正しくありません',
    ko: '잘못된 일정 점입니다',
  }],
  ['warm.json is not an object', {
    ru: 'warm.json повреждён: ожидался объект', en: 'warm.json is not an object', es: 'warm.json no es un objeto',
    de: 'warm.json ist kein Objekt', fr: 'warm.json n’est pas un objet', pt: 'warm.json não é um objeto',
    zh: 'warm.json 不是对象', ja: 'warm.json がオブジェクトではありません', ko: 'warm.json이 객체가 아닙니다',
  }],
  ['warmth must be a number', {
    ru: 'теплота должна быть числом', en: 'warmth must be a number', es: 'la calidez debe ser un número', de: 'Wärme muss eine Zahl sein',
    fr: 'la chaleur doit être un nombre', pt: 'o calor deve ser um número', zh: '暖度必须是数字', ja: '暖かさは数値で指定してください',
    ko: '따뜻함은 숫자여야 합니다',
  }],
  ['not available on this macOS: Night Shift', {
    ru: 'недоступно в этой версии macOS: Night Shift', en: 'not available on this macOS: Night Shift',
    es: 'no disponible en esta versión de macOS: Night Shift', de: 'unter dieser macOS-Version nicht verfügbar: Night Shift',
    fr: 'indisponible sur cette version de macOS : Night Shift', pt: 'indisponível nesta versão do macOS: Night Shift',
    zh: '此 macOS 版本不可用：Night Shift', ja: 'この macOS では使用できません：Night Shift', ko: '이 macOS에서는 사용할 수 없습니다: Night Shift',
  }],

  // ---- settings files, windows ----
  ['no data folder', {
    ru: 'нет папки для данных', en: 'no data folder', es: 'no hay carpeta de datos', de: 'kein Datenordner', fr: 'aucun dossier de données',
    pt: 'sem pasta de dados', zh: '没有数据文件夹', ja: 'データフォルダがありません', ko: '데이터 폴더가 없습니다',
  }],
  ['Permission denied (os error {0})', {
    ru: 'нет прав доступа (ошибка системы {0})', en: 'Permission denied (os error {0})', es: 'permiso denegado (error del sistema {0})',
    de: 'Zugriff verweigert (Systemfehler {0})', fr: 'permission refusée (erreur système {0})', pt: 'permissão negada (erro do sistema {0})',
    zh: '权限不足（系统错误 {0}）', ja: 'アクセス権がありません（システムエラー {0}）', ko: '권한이 없습니다(시스템 오류 {0})',
  }],
  ['No such file or directory (os error {0})', {
    ru: 'нет такого файла или папки (ошибка системы {0})', en: 'No such file or directory (os error {0})',
    es: 'no existe el archivo o la carpeta (error del sistema {0})', de: 'Datei oder Ordner nicht vorhanden (Systemfehler {0})',
    fr: 'fichier ou dossier introuvable (erreur système {0})', pt: 'arquivo ou pasta inexistente (erro do sistema {0})',
    zh: '没有该文件或文件夹（系统错误 {0}）', ja: 'ファイルまたはフォルダがありません（システムエラー {0}）',
    ko: '해당 파일 또는 폴더가 없습니다(시스템 오류 {0})',
  }],
  ['No space left on device (os error {0})', {
    ru: 'на диске не осталось места (ошибка системы {0})', en: 'No space left on device (os error {0})',
    es: 'no queda espacio en el disco (error del sistema {0})', de: 'kein Speicherplatz mehr auf dem Laufwerk (Systemfehler {0})',
    fr: 'plus d’espace sur le disque (erreur système {0})', pt: 'sem espaço no disco (erro do sistema {0})',
    zh: '磁盘空间不足（系统错误 {0}）', ja: 'ディスクの空き容量がありません（システムエラー {0}）', ko: '디스크 공간이 없습니다(시스템 오류 {0})',
  }],
  ['Read-only file system (os error {0})', {
    ru: 'файловая система только для чтения (ошибка системы {0})', en: 'Read-only file system (os error {0})',
    es: 'sistema de archivos de solo lectura (error del sistema {0})', de: 'schreibgeschütztes Dateisystem (Systemfehler {0})',
    fr: 'système de fichiers en lecture seule (erreur système {0})', pt: 'sistema de arquivos somente leitura (erro do sistema {0})',
    zh: '只读文件系统（系统错误 {0}）', ja: '読み取り専用のファイルシステムです（システムエラー {0}）', ko: '읽기 전용 파일 시스템입니다(시스템 오류 {0})',
  }],
  ['Operation not permitted (os error {0})', {
    ru: 'операция не разрешена (ошибка системы {0})', en: 'Operation not permitted (os error {0})',
    es: 'operación no permitida (error del sistema {0})', de: 'Vorgang nicht erlaubt (Systemfehler {0})',
    fr: 'opération non autorisée (erreur système {0})', pt: 'operação não permitida (erro do sistema {0})',
    zh: '不允许的操作（系统错误 {0}）', ja: '操作は許可されていません（システムエラー {0}）', ko: '허용되지 않은 작업입니다(시스템 오류 {0})',
  }],
  ['the window "hud" does not exist', {
    ru: 'окна индикатора нет', en: 'the indicator window does not exist', es: 'la ventana del indicador no existe',
    de: 'das Fenster der Anzeige existiert nicht', fr: 'la fenêtre de l’indicateur n’existe pas', pt: 'a janela do indicador não existe',
    zh: '指示器窗口不存在', ja: 'インジケータのウインドウがありません', ko: '표시기 창이 없습니다',
  }],

  // ---- fan helper ----
  ['команда не распознана', {
    en: 'request not recognised', es: 'orden no reconocida', de: 'Befehl nicht erkannt', fr: 'commande non reconnue', pt: 'comando não reconhecido',
    zh: '无法识别的命令', ja: 'コマンドを認識できません', ko: '인식할 수 없는 명령입니다',
  }],
  ['failed to write whole buffer', {
    ru: 'не удалось отправить запрос целиком', en: 'could not send the whole request', es: 'no se pudo enviar la solicitud completa',
    de: 'Anfrage konnte nicht vollständig gesendet werden', fr: 'impossible d’envoyer la requête en entier', pt: 'não foi possível enviar a solicitação inteira',
    zh: '无法完整发送请求', ja: '要求をすべて送信できませんでした', ko: '요청을 모두 보낼 수 없습니다',
  }],
  ['stream did not contain valid UTF-{0}', {
    ru: 'ответ помощника — не UTF-8', en: 'the helper’s answer is not valid UTF-8', es: 'la respuesta del asistente no es UTF-8 válido',
    de: 'die Antwort des Hilfsdienstes ist kein gültiges UTF-8', fr: 'la réponse de l’assistant n’est pas en UTF-8 valide',
    pt: 'a resposta do auxiliar não é UTF-8 válido', zh: '助手的回应不是有效的 UTF-8', ja: 'ヘルパーの応答が有効な UTF-8 ではありません',
    ko: '도우미의 응답이 올바른 UTF-8이 아닙니다',
  }],
  ["the helper's socket path in the simulated Mac is too long (at most {0} bytes): set TMPDIR to a shorter folder", {
    ru: 'путь к сокету помощника в симулированном Mac слишком длинный (не больше {0} байт): укажите в TMPDIR папку покороче',
    en: 'the helper’s socket path in the simulated Mac is too long (at most {0} bytes): set TMPDIR to a shorter folder',
    es: 'la ruta del socket del asistente en el Mac simulado es demasiado larga (como máximo {0} bytes): indica en TMPDIR una carpeta más corta',
    de: 'der Socket-Pfad des Helfers im simulierten Mac ist zu lang (höchstens {0} Byte): setze TMPDIR auf einen kürzeren Ordner',
    fr: 'le chemin du socket de l’assistant dans le Mac simulé est trop long ({0} octets au plus) : choisissez pour TMPDIR un dossier plus court',
    pt: 'o caminho do socket do auxiliar no Mac simulado é longo demais (no máximo {0} bytes): defina TMPDIR como uma pasta mais curta',
    zh: '模拟 Mac 中辅助程序的套接字路径过长（最多 {0} 字节）：请将 TMPDIR 设为更短的文件夹',
    ja: 'シミュレートされた Mac のヘルパーのソケットパスが長すぎます（最大 {0} バイト）：TMPDIR をもっと短いフォルダにしてください',
    ko: '시뮬레이션된 Mac에서 도우미의 소켓 경로가 너무 깁니다(최대 {0}바이트): TMPDIR를 더 짧은 폴더로 지정하세요',
  }],

  // ---- the bridge to the program ----
  ['Failed to fetch', {
    ru: 'нет связи с Tessaron', en: 'Tessaron is not reachable', es: 'no se puede conectar con Tessaron', de: 'Tessaron ist nicht erreichbar',
    fr: 'Tessaron est injoignable', pt: 'não foi possível conectar ao Tessaron', zh: '无法连接到 Tessaron', ja: 'Tessaron に接続できません',
    ko: 'Tessaron에 연결할 수 없습니다',
  }],
  ['the command ended without an answer', {
    ru: 'команда завершилась без ответа', en: 'the command ended without an answer', es: 'la orden terminó sin respuesta',
    de: 'der Befehl endete ohne Antwort', fr: 'la commande s’est terminée sans réponse', pt: 'o comando terminou sem resposta',
    zh: '命令结束但没有回应', ja: 'コマンドが応答なしで終了しました', ko: '명령이 응답 없이 끝났습니다',
  }],
  ['request body too large', {
    ru: 'запрос слишком большой', en: 'request body too large', es: 'la solicitud es demasiado grande', de: 'Anfrage zu groß',
    fr: 'requête trop volumineuse', pt: 'solicitação grande demais', zh: '请求过大', ja: '要求が大きすぎます', ko: '요청이 너무 큽니다',
  }],
  ['request refused ({0})', {
    ru: 'запрос отклонён ({0})', en: 'request refused ({0})', es: 'solicitud rechazada ({0})', de: 'Anfrage abgelehnt ({0})',
    fr: 'requête refusée ({0})', pt: 'solicitação recusada ({0})', zh: '请求被拒绝（{0}）', ja: '要求が拒否されました（{0}）', ko: '요청이 거부되었습니다({0})',
  }],
  ['forbidden: missing or wrong key', {
    ru: 'доступ запрещён: нет ключа или он неверен — откройте ссылку, которую напечатал Tessaron',
    en: 'forbidden: missing or wrong key — open the link that Tessaron printed',
    es: 'acceso denegado: falta la clave o es incorrecta — abre el enlace que mostró Tessaron',
    de: 'verboten: Schlüssel fehlt oder ist falsch — öffne den Link, den Tessaron ausgegeben hat',
    fr: 'accès refusé : clé absente ou erronée — ouvrez le lien affiché par Tessaron',
    pt: 'acesso negado: chave ausente ou incorreta — abra o link que o Tessaron mostrou',
    zh: '禁止访问：缺少密钥或密钥错误——请打开 Tessaron 输出的链接',
    ja: 'アクセス拒否：キーがないか正しくありません — Tessaron が表示したリンクを開いてください',
    ko: '접근 거부: 키가 없거나 잘못되었습니다 — Tessaron이 출력한 링크를 여세요',
  }],
  ['no app', {
    ru: 'программа ещё не готова', en: 'the app is not ready yet', es: 'la aplicación aún no está lista', de: 'die App ist noch nicht bereit',
    fr: 'l’application n’est pas encore prête', pt: 'o app ainda não está pronto', zh: '应用尚未就绪', ja: 'アプリの準備がまだできていません',
    ko: '앱이 아직 준비되지 않았습니다',
  }],
];
