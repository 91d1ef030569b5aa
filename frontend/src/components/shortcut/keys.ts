// Key names of captured shortcuts, the stored shortcut text and its display form.
import { getPlatform } from "../../lib/bridge";

export type OsType = "macos" | "windows" | "linux" | "unknown";

/** The platform the native side reports, narrowed to the kinds the pages tell apart. */
export function getOsType(os: string = getPlatform().os): OsType {
  const v = os.toLowerCase();
  if (v === "macos" || v === "darwin") return "macos";
  if (v === "windows") return "windows";
  if (v === "linux") return "linux";
  return "unknown";
}

export interface KeyLike {
  code?: string;
  key?: string;
  keyCode?: number;
  which?: number;
}

const NAMED_CODES: Record<string, string> = {
  ShiftLeft: "shift",
  ShiftRight: "shift",
  ControlLeft: "ctrl",
  ControlRight: "ctrl",
  CapsLock: "caps lock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "page up",
  PageDown: "page down",
  Insert: "insert",
  PrintScreen: "print screen",
  ScrollLock: "scroll lock",
  Pause: "pause",
  ContextMenu: "menu",
  NumLock: "num lock",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

const NAMED_KEYS: Record<string, string> = {
  Control: "ctrl",
  Shift: "shift",
  CapsLock: "caps lock",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Escape: "esc",
  " ": "space",
};

/** The name of the key of a page key event. */
export function keyEventToKeyName(e: KeyLike, os: OsType): string {
  const code = e.code ?? "";
  if (code !== "") {
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    let m = /^Key([A-Z])$/.exec(code);
    if (m) return m[1].toLowerCase();
    m = /^Digit(\d)$/.exec(code);
    if (m) return m[1];
    m = /^Numpad(\d)$/.exec(code);
    if (m) return `numpad ${m[1]}`;
    if (code === "AltLeft" || code === "AltRight") return os === "macos" ? "option" : "alt";
    if (/^(Meta|OS)(Left|Right)$/.test(code)) return os === "macos" ? "command" : "super";
    if (code in NAMED_CODES) return NAMED_CODES[code];
    return code.replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
  }
  const key = e.key ?? "";
  if (key !== "") {
    if (key === "Alt") return os === "macos" ? "option" : "alt";
    if (key === "Meta" || key === "OS") {
      if (os === "macos") return "command";
      return os === "windows" ? "win" : "super";
    }
    if (key in NAMED_KEYS) return NAMED_KEYS[key];
    return key.toLowerCase();
  }
  return `unknown-${e.keyCode || e.which || 0}`;
}

const MODIFIERS = new Set([
  "ctrl",
  "control",
  "shift",
  "alt",
  "option",
  "meta",
  "command",
  "cmd",
  "super",
  "win",
  "windows",
]);

export const isModifierName = (name: string) => MODIFIERS.has(name.toLowerCase());

// The shortcut service knows keys by one word each: a name with a blank or a "+" in it could
// not be stored and read back.
const STORED_NAMES: Record<string, string> = {
  "numpad *": "numpadmultiply",
  "numpad +": "numpadadd",
  "numpad -": "numpadsubtract",
  "numpad .": "numpaddecimal",
  "numpad /": "numpaddivide",
};

/** The form of a key name inside a stored shortcut text ("page up" -> "pageup"). */
export function storedKeyName(name: string): string {
  return STORED_NAMES[name] ?? name.replace(/\s+/g, "");
}

const SHOWN_NAMES: Record<string, string> = {
  ...Object.fromEntries(Object.entries(STORED_NAMES).map(([shown, stored]) => [stored, shown])),
  numpadenter: "numpad enter",
  pageup: "page up",
  pagedown: "page down",
  capslock: "caps lock",
  printscreen: "print screen",
  scrolllock: "scroll lock",
  numlock: "num lock",
};

function shownName(stored: string): string {
  if (stored in SHOWN_NAMES) return SHOWN_NAMES[stored];
  const m = /^numpad(\d)$/.exec(stored);
  return m ? `numpad ${m[1]}` : stored;
}

/** The stored text of captured keys: modifiers first, press order kept within each kind. */
export function buildShortcut(recorded: readonly string[]): string {
  const mods = recorded.filter(isModifierName);
  const keys = recorded.filter((n) => !isModifierName(n));
  return [...mods, ...keys].map(storedKeyName).join("+");
}

export function capitalizeKeyName(name: string): string {
  if (name === "fn") return name;
  if (/^f\d+$/.test(name) || [...name].length === 1) return name.toUpperCase();
  return name
    .split(" ")
    .map((w) => w.replace(/[\p{L}\p{N}]/u, (c) => c.toUpperCase()))
    .join(" ");
}

export function formatShortcutPart(part: string): string {
  const p = part.trim();
  if (p === "") return "";
  if (p.endsWith("_left")) return `Left ${capitalizeKeyName(shownName(p.slice(0, -5)))}`;
  if (p.endsWith("_right")) return `Right ${capitalizeKeyName(shownName(p.slice(0, -6)))}`;
  return capitalizeKeyName(shownName(p));
}

/** "ctrl+space" -> "Ctrl + Space". */
export function formatShortcut(text: string | null | undefined): string {
  if (!text) return "";
  return text.split("+").map(formatShortcutPart).join(" + ");
}
