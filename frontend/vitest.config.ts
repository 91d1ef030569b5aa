import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { noRuntimeToastStyles } from "./vite.config";

export default defineConfig({
  plugins: [noRuntimeToastStyles(), react()],
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    css: false,
  },
});
