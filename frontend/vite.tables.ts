// A build step of the pages, in a file of its own so that tests can load it without the bundler.
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";

// The text tables come into the pages as compact JSON text ("?raw" imports), which a page parses
// only for the languages it uses; a table that is not valid JSON fails the build.
export function compactTextTables(): Plugin {
  return {
    name: "velmo-compact-text-tables",
    enforce: "pre",
    load(id) {
      const m = /^(.*[\\/]locales[\\/][^\\/]+[\\/]translation\.json)\?raw$/.exec(id);
      if (!m) return null;
      const file = m[1];
      let table: unknown;
      try {
        table = JSON.parse(readFileSync(file, "utf8"));
      } catch (e) {
        this.error(`${file}: ${(e as Error).message}`);
      }
      this.addWatchFile(file);
      return { code: `export default ${JSON.stringify(JSON.stringify(table))};`, map: null };
    },
  };
}
