import { afterEach, describe, expect, it, vi } from "vitest";
import { SYSTEM_UI_PROPERTY, settleSystemUiFont } from "./systemFont";

// Widths the engine would lay the probe out with, by the family it resolves to.
const WIDTH: Record<string, number> = { serif: 200, monospace: 260, ui: 230 };

function engine(systemUi: "missing" | "present" | "no layout") {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (
    this: HTMLElement,
  ) {
    if (systemUi === "no layout") return new DOMRect(0, 0, 0, 0);
    const families = this.style.fontFamily.split(",").map((f) => f.trim());
    const used = families[0] === "system-ui" && systemUi === "present" ? "ui" : families.at(-1)!;
    return new DOMRect(0, 0, WIDTH[used], 20);
  });
}

describe("the system interface font", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    document.documentElement.style.removeProperty(SYSTEM_UI_PROPERTY);
  });

  it.each([
    ["missing", "sans-serif"],
    ["present", ""],
    ["no layout", ""],
  ] as const)("system-ui %s: the stack's first family is %j", (systemUi, property) => {
    engine(systemUi);
    settleSystemUiFont();
    expect(document.documentElement.style.getPropertyValue(SYSTEM_UI_PROPERTY)).toBe(property);
    expect(document.body.querySelector("span")).toBeNull();
  });
});
