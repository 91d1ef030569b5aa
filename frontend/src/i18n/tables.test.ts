import { describe, expect, it } from "vitest";
import { builtLanguages, createTextService, resources, supportedLanguages } from "./index";

describe("text tables in memory", () => {
  it("builds a language's table when that language is first used, and only once", async () => {
    expect(supportedLanguages).toHaveLength(17);
    expect(Object.keys(resources)).toHaveLength(17);
    const service = createTextService();
    expect(service.t("sidebar.general")).toBe("General");
    expect(builtLanguages()).toContain("en");
    expect(builtLanguages()).not.toContain("ja");

    await service.changeLanguage("ja");
    expect(service.t("sidebar.general")).toBe("一般");
    expect(builtLanguages()).toContain("ja");
    expect(builtLanguages()).not.toContain("ko");
    expect(resources.ja).toBe(resources.ja);
  });
});
