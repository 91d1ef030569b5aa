import { describe, expect, it } from "vitest";
import {
  builtLanguages,
  createTextService,
  loadTable,
  supportedLanguages,
  tableCodes,
} from "./index";

describe("text tables in memory", () => {
  it("holds English from the start and another language's table once that language is used", async () => {
    expect(supportedLanguages).toHaveLength(17);
    expect(tableCodes).toHaveLength(17);
    const service = createTextService();
    expect(service.t("sidebar.general")).toBe("General");
    expect(builtLanguages()).toEqual(["en"]);

    // Changing the language waits for its table; the texts never fall back to keys meanwhile.
    const changed = service.changeLanguage("ja");
    expect(service.t("sidebar.general")).toBe("General");
    await changed;
    expect(service.language).toBe("ja");
    expect(service.t("sidebar.general")).toBe("一般");
    expect(builtLanguages()).toContain("ja");
    expect(builtLanguages()).not.toContain("ko");

    // One table, however often it is asked for; a later service starts with what is loaded.
    const [a, b] = await Promise.all([loadTable("ko"), loadTable("ko")]);
    expect(a).toBe(b);
    expect(await loadTable("ja")).toBe(await loadTable("ja"));
    expect(createTextService().getResourceBundle("ko", "translation")).toBe(a);
  });

  it("refuses a language without a table: the texts stay English", async () => {
    await expect(loadTable("xx")).rejects.toThrow('No text table for "xx"');
    const service = createTextService();
    await service.changeLanguage("xx").catch(() => {});
    expect(service.t("sidebar.general")).toBe("General");
  });
});
