// Builds the controls gallery the page tests look at; not part of the application.
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { noRuntimeToastStyles } from "./vite.config";
import { compactTextTables } from "./vite.tables";

const root = import.meta.dirname;

export default defineConfig({
  plugins: [noRuntimeToastStyles(), compactTextTables(), react(), tailwindcss()],
  root: resolve(root, "tests/pages/gallery"),
  base: "/__gallery/",
  build: {
    outDir: resolve(root, ".test-build/gallery"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2000,
  },
});
