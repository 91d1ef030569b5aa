// The word each language uses for the interface's recurring terms, and the variants it
// must not drift to. A new or changed text keeps to these; `avoid` entries are regular
// expressions matched without regard to case.

export interface Term {
  /** the English term */
  en: string;
  /** the word this language uses, as it appears in at least one text */
  use: string;
  /** variants that would mix terminology */
  avoid: string[];
}

const hotkey = "hot ?key";

export const GLOSSARY: Readonly<Record<string, readonly Term[]>> = {
  de: [
    { en: "shortcut", use: "Tastenkürzel", avoid: [hotkey, "Tastenkombination", "Kurzbefehl"] },
    { en: "transcription", use: "Transkription", avoid: ["Abschrift", "Niederschrift"] },
    { en: "clipboard", use: "Zwischenablage", avoid: ["Clipboard"] },
    { en: "tray", use: "Infobereich", avoid: ["Tray", "Taskleiste", "Systemleiste"] },
    {
      en: "post-processing",
      use: "Nachbearbeitung",
      avoid: ["Nachverarbeitung", "Post-Processing"],
    },
    { en: "folder", use: "Ordner", avoid: ["Verzeichnis"] },
  ],
  fr: [
    { en: "shortcut", use: "raccourci", avoid: [hotkey, "touche de raccourci"] },
    { en: "clipboard", use: "presse-papiers", avoid: ["clipboard"] },
    { en: "tray", use: "zone de notification", avoid: ["barre d'état", "tray"] },
    { en: "overlay", use: "superposition", avoid: ["overlay", "incrustation"] },
    { en: "post-processing", use: "post-traitement", avoid: ["posttraitement"] },
    { en: "folder", use: "dossier", avoid: ["répertoire"] },
  ],
  es: [
    { en: "shortcut", use: "atajo", avoid: [hotkey, "tecla de acceso rápido"] },
    { en: "clipboard", use: "portapapeles", avoid: ["clipboard"] },
    { en: "post-processing", use: "posprocesado", avoid: ["posprocesamiento", "postprocesado"] },
    { en: "tray", use: "bandeja del sistema", avoid: ["área de notificación"] },
    { en: "folder", use: "carpeta", avoid: ["directorio"] },
  ],
  it: [
    { en: "shortcut", use: "scorciatoia", avoid: [hotkey, "tasto di scelta rapida"] },
    { en: "clipboard", use: "appunti", avoid: ["clipboard"] },
    { en: "post-processing", use: "post-elaborazione", avoid: ["postelaborazione"] },
    { en: "tray", use: "area di notifica", avoid: ["tray", "barra delle applicazioni"] },
    { en: "folder", use: "cartella", avoid: ["directory"] },
  ],
  pt: [
    { en: "shortcut", use: "atalho", avoid: [hotkey, "tecla de atalho"] },
    { en: "clipboard", use: "área de transferência", avoid: ["clipboard"] },
    { en: "download", use: "baixar", avoid: ["transferir"] },
    { en: "tray", use: "bandeja do sistema", avoid: ["área de notificação"] },
    { en: "folder", use: "pasta", avoid: ["diretório"] },
  ],
  pl: [
    { en: "shortcut", use: "skrót", avoid: [hotkey, "klawisz skrótu"] },
    { en: "clipboard", use: "schowek", avoid: ["clipboard"] },
    { en: "tray", use: "zasobnik", avoid: ["tray", "pasek zadań"] },
    { en: "post-processing", use: "przetwarzanie końcowe", avoid: ["postprocesing"] },
    { en: "folder", use: "folder", avoid: ["katalog"] },
  ],
  cs: [
    { en: "shortcut", use: "zkratk", avoid: [hotkey, "horká klávesa"] },
    { en: "transcription", use: "přepis", avoid: ["transkripc"] },
    { en: "clipboard", use: "schránk", avoid: ["clipboard"] },
    { en: "tray", use: "oznamovací oblast", avoid: ["tray", "systémová lišta"] },
    { en: "folder", use: "složk", avoid: ["adresář"] },
  ],
  ru: [
    { en: "shortcut", use: "сочетани", avoid: ["горяч\\S* клавиш", "хоткей", "ярлык"] },
    { en: "transcription", use: "транскрипц", avoid: ["стенограмм"] },
    { en: "clipboard", use: "буфер обмена", avoid: ["клипборд"] },
    { en: "tray", use: "трее", avoid: ["панел\\S* задач", "области уведомлений"] },
    { en: "folder", use: "папк", avoid: ["каталог", "директори"] },
  ],
  uk: [
    { en: "shortcut", use: "комбінаці", avoid: ["гаряч\\S* клавіш", "сполучення клавіш", "ярлик"] },
    { en: "transcription", use: "транскрипці", avoid: ["стенограм"] },
    { en: "clipboard", use: "буфер обміну", avoid: ["кліпборд"] },
    { en: "tray", use: "треї", avoid: ["панел\\S* завдань", "області сповіщень"] },
    { en: "folder", use: "тека", avoid: ["папк", "каталог", "директорі"] },
  ],
  tr: [
    { en: "shortcut", use: "kısayol", avoid: [hotkey, "kısa yol", "kestirme"] },
    { en: "clipboard", use: "pano", avoid: ["clipboard"] },
    { en: "prompt", use: "istem", avoid: ["prompt"] },
    { en: "tray", use: "sistem tepsisi", avoid: ["görev çubuğu"] },
    { en: "folder", use: "klasör", avoid: ["dizin"] },
  ],
  vi: [
    { en: "shortcut", use: "phím tắt", avoid: [hotkey, "phím nóng"] },
    { en: "clipboard", use: "bảng tạm", avoid: ["bộ nhớ tạm", "clipboard"] },
    { en: "file", use: "tệp", avoid: ["tập tin"] },
    { en: "prompt", use: "lời nhắc", avoid: ["prompt"] },
    { en: "folder", use: "thư mục", avoid: ["folder"] },
  ],
  ja: [
    { en: "shortcut", use: "ショートカット", avoid: ["ホットキー"] },
    { en: "transcription", use: "文字起こし", avoid: ["書き起こし", "文字化"] },
    { en: "folder", use: "フォルダー", avoid: ["フォルダ(?!ー)", "ディレクトリ"] },
    { en: "clipboard", use: "クリップボード", avoid: [] },
  ],
  ko: [
    { en: "shortcut", use: "단축키", avoid: ["핫키", "바로 가기 키"] },
    { en: "transcription", use: "전사", avoid: ["받아 적기"] },
    { en: "folder", use: "폴더", avoid: ["디렉터리", "디렉토리"] },
    { en: "clipboard", use: "클립보드", avoid: [] },
  ],
  zh: [
    { en: "shortcut", use: "快捷键", avoid: ["热键"] },
    { en: "clipboard", use: "剪贴板", avoid: ["剪切板"] },
    { en: "folder", use: "文件夹", avoid: ["目录"] },
    { en: "prompt", use: "提示词", avoid: ["提示语"] },
    // Traditional characters that have a different simplified form.
    { en: "(simplified script)", use: "设置", avoid: ["[設語錄檔鍵載為與體這個們]"] },
  ],
  "zh-TW": [
    { en: "shortcut", use: "快速鍵", avoid: ["快捷鍵", "熱鍵"] },
    { en: "clipboard", use: "剪貼簿", avoid: ["剪貼板"] },
    { en: "folder", use: "資料夾", avoid: ["文件夾", "目錄"] },
    { en: "file", use: "檔案", avoid: ["文件"] },
    // Simplified characters, and mainland words where Taiwan says otherwise.
    {
      en: "(traditional script, Taiwan usage)",
      use: "設定",
      avoid: ["[设语录档键载为与体这个们]", "視頻", "軟件", "默認", "信息", "質量", "內存", "菜單"],
    },
  ],
  ar: [
    { en: "shortcut", use: "اختصار", avoid: ["مفتاح التشغيل السريع"] },
    { en: "clipboard", use: "الحافظة", avoid: ["لوحة القصاصات"] },
    { en: "transcription", use: "تفريغ", avoid: ["نسخ صوتي"] },
    { en: "folder", use: "مجلد", avoid: ["دليل"] },
  ],
};
