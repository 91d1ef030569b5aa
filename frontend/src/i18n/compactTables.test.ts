import { mkdtempSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { compactTextTables } from "../../vite.tables";

type Load = (this: unknown, id: string) => { code: string } | null;

function loadTable(text: string, query = "?raw") {
  const dir = join(mkdtempSync(join(tmpdir(), "velmo-tables-")), "locales", "xx");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "translation.json");
  writeFileSync(file, text);
  const errors: string[] = [];
  const context = {
    error: (message: string) => {
      errors.push(message);
      throw new Error(message);
    },
    addWatchFile: () => {},
  };
  const load = compactTextTables().load as Load;
  try {
    return { result: load.call(context, file + query), errors };
  } catch {
    return { result: null, errors };
  }
}

describe("text tables in the build", () => {
  it("come in as compact JSON text, and a broken table fails the build with its file", () => {
    const { result } = loadTable('{\n  "a": {\n    "b": "Ä \\"x\\""\n  }\n}\n');
    const text = new Function(result!.code.replace("export default", "return"))() as string;
    expect(text).toBe('{"a":{"b":"Ä \\"x\\""}}');

    const broken = loadTable('{ "a": ');
    expect(broken.result).toBeNull();
    expect(broken.errors[0]).toMatch(/locales[\\/]xx[\\/]translation\.json: /);

    // Other JSON and other queries are left to the usual loaders.
    expect(loadTable("{}", "").result).toBeNull();
    expect(loadTable("{}", "?url").result).toBeNull();
  });
});
