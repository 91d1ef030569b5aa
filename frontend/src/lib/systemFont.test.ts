import { afterEach, describe, expect, it } from "vitest";
import { SYSTEM_UI_PROPERTY, applyInterfaceFont, cssFamily } from "./systemFont";

describe("the desktop's interface font", () => {
  afterEach(() => {
    delete window.__VELMO_FONT__;
    document.documentElement.style.removeProperty(SYSTEM_UI_PROPERTY);
  });

  it.each([
    ["DejaVu Sans", '"DejaVu Sans"'],
    [undefined, ""],
    ["", ""],
    ["   ", ""],
    [42, ""],
  ])("named %j: the stack's first family is %j", (font, property) => {
    (window as { __VELMO_FONT__?: unknown }).__VELMO_FONT__ = font;
    applyInterfaceFont();
    expect(document.documentElement.style.getPropertyValue(SYSTEM_UI_PROPERTY)).toBe(property);
  });

  it("keeps a family's quotes and backslashes inside one CSS string", () => {
    expect(cssFamily('My "Odd" \\ Font')).toBe('"My \\"Odd\\" \\\\ Font"');
    window.__VELMO_FONT__ = 'My "Odd" Font';
    applyInterfaceFont();
    expect(document.documentElement.style.getPropertyValue(SYSTEM_UI_PROPERTY)).toBe(
      '"My \\"Odd\\" Font"',
    );
  });
});
