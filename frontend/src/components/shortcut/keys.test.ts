import { describe, expect, it } from "vitest";
import {
  buildShortcut,
  formatShortcut,
  getOsType,
  keyEventToKeyName,
  storedKeyName,
  type KeyLike,
  type OsType,
} from "./keys";

describe("key names of page key events", () => {
  it.each<[string, KeyLike, OsType, string]>([
    ["function key", { code: "F5", key: "F5" }, "linux", "f5"],
    ["F24", { code: "F24" }, "linux", "f24"],
    ["letter", { code: "KeyA", key: "q" }, "linux", "a"],
    ["digit", { code: "Digit7", key: "&" }, "linux", "7"],
    ["keypad digit", { code: "Numpad7", key: "Home" }, "linux", "numpad 7"],
    ["keypad plus", { code: "NumpadAdd", key: "+" }, "linux", "numpad +"],
    ["left shift", { code: "ShiftLeft", key: "Shift" }, "linux", "shift"],
    ["right ctrl", { code: "ControlRight", key: "Control" }, "linux", "ctrl"],
    ["alt", { code: "AltLeft", key: "Alt" }, "linux", "alt"],
    ["option on macOS", { code: "AltRight", key: "Alt" }, "macos", "option"],
    ["super by code", { code: "MetaLeft", key: "Meta" }, "windows", "super"],
    ["command by code on macOS", { code: "OSRight" }, "macos", "command"],
    ["page up", { code: "PageUp" }, "linux", "page up"],
    ["escape by code", { code: "Escape", key: "Escape" }, "linux", "esc"],
    ["context menu", { code: "ContextMenu" }, "linux", "menu"],
    ["grave", { code: "Backquote", key: "`" }, "linux", "`"],
    ["backslash", { code: "Backslash" }, "linux", "\\"],
    ["other code split into words", { code: "NumpadEnter" }, "linux", "numpad enter"],
    ["IntlBackslash", { code: "IntlBackslash" }, "linux", "intl backslash"],
    ["key value: Control", { key: "Control" }, "linux", "ctrl"],
    ["key value: Alt on macOS", { key: "Alt" }, "macos", "option"],
    ["key value: Meta on Windows", { key: "Meta" }, "windows", "win"],
    ["key value: OS on Linux", { key: "OS" }, "linux", "super"],
    ["key value: Meta on macOS", { key: "Meta" }, "macos", "command"],
    ["key value: blank", { key: " " }, "linux", "space"],
    ["key value: arrow", { key: "ArrowLeft" }, "linux", "left"],
    ["key value: other", { key: "Dead" }, "linux", "dead"],
    ["neither: legacy code", { keyCode: 229 }, "linux", "unknown-229"],
    ["neither: which", { which: 12 }, "linux", "unknown-12"],
    ["nothing at all", {}, "linux", "unknown-0"],
  ])("%s", (_, event, os, name) => {
    expect(keyEventToKeyName(event, os)).toBe(name);
  });

  it.each([
    ["macos", "macos"],
    ["Darwin", "macos"],
    ["windows", "windows"],
    ["linux", "linux"],
    ["freebsd", "unknown"],
  ])("narrows the platform %s to %s", (os, type) => {
    expect(getOsType(os)).toBe(type);
  });
});

describe("stored shortcut text", () => {
  it.each([
    [["ctrl", "space"], "ctrl+space"],
    [["a", "shift", "ctrl"], "shift+ctrl+a"],
    [["ctrl", "shift"], "ctrl+shift"],
    [["super", "numpad 7"], "super+numpad7"],
    [["ctrl", "numpad +"], "ctrl+numpadadd"],
    [["alt", "numpad *"], "alt+numpadmultiply"],
    [["ctrl", "page down"], "ctrl+pagedown"],
    [["ctrl", "numpad enter"], "ctrl+numpadenter"],
    [["option", "command", "k"], "option+command+k"],
  ])("%j gives %s", (recorded, text) => {
    expect(buildShortcut(recorded)).toBe(text);
  });

  it("never puts a blank or a plus inside a key name", () => {
    for (const n of [
      "numpad -",
      "numpad .",
      "numpad /",
      "caps lock",
      "print screen",
      "intl backslash",
    ])
      expect(storedKeyName(n)).toMatch(/^[^\s+]+$/);
  });
});

describe("shortcut display", () => {
  it.each([
    ["ctrl+space", "Ctrl + Space"],
    ["ctrl_left+a", "Left Ctrl + A"],
    ["shift_right+f12", "Right Shift + F12"],
    ["ctrl+numpad +", "Ctrl + Numpad + "],
    ["ctrl+numpadadd", "Ctrl + Numpad +"],
    ["super+numpad7", "Super + Numpad 7"],
    ["ctrl+pageup", "Ctrl + Page Up"],
    ["alt+page up", "Alt + Page Up"],
    ["fn+esc", "fn + Esc"],
    ["ctrl+`", "Ctrl + `"],
    ["", ""],
    [null, ""],
  ])("%j reads %j", (text, shown) => {
    expect(formatShortcut(text)).toBe(shown);
  });
});
