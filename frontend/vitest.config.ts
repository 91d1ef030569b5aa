import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { noRuntimeToastStyles } from "./vite.config";
import { compactTextTables } from "./vite.tables";

export default defineConfig({
  plugins: [noRuntimeToastStyles(), compactTextTables(), react()],
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    css: false,
    // A loaded machine can make a render take seconds; these bounds only catch a hang.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
