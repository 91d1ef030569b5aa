import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { compactTextTables } from "./vite.tables";

const root = import.meta.dirname;

// The toast library injects its style sheet through a <style> element at run time, which a
// policy without 'unsafe-inline' refuses. Its sheet is imported into main.css instead.
export function noRuntimeToastStyles(): Plugin {
  return {
    name: "velmo-no-runtime-toast-styles",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]sonner[\\/]dist[\\/]index\.m?js$/.test(id)) return null;
      const out = code.replace(/^__insertCSS\(/m, "void (");
      if (out === code) this.error("sonner: runtime style injection not found");
      return { code: out, map: null };
    },
  };
}

// Everything both pages load (libraries, bridge, command client, the language table) goes into
// one chunk; the text service and the English texts into another, which only the main page loads
// (the overlay shows no text); every other language's texts into a chunk of its own, fetched when
// the page changes to that language.
export function sharedChunk(id: string): string | undefined {
  const p = id.replace(/\\/g, "/");
  const table = /\/src\/i18n\/locales\/([^/]+)\/translation\.json/.exec(p);
  if (table && table[1] !== "en") return `texts-${table[1]}`;
  if (/\/node_modules\/(i18next|react-i18next)\//.test(p)) return "texts";
  if (p.includes("/node_modules/")) return "index";
  if (p.includes("/src/i18n/languages.ts")) return "index";
  if (p.includes("/src/i18n/")) return "texts";
  if (p.includes("/src/lib/")) return "index";
  return undefined;
}

export default defineConfig({
  plugins: [noRuntimeToastStyles(), compactTextTables(), react(), tailwindcss()],
  base: "/",
  // Non-ASCII text is written as escapes: the script then stays one byte a character in memory.
  esbuild: { charset: "ascii" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "src/overlay/index.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks: sharedChunk,
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
