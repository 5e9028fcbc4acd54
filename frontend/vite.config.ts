/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The desktop shell serves dist/ from its own scheme; in development it loads the page from
// the dev server on port 1420.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // WebKit2GTK 2.38+ on Debian 12; nothing older ever loads the bundle.
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Ceilings, not measurements: a loaded machine must not fail a correct test.
    testTimeout: 30_000,
    // The log module greets the console when it loads; that line is noise in test output.
    onConsoleLog: (line) => !line.includes("日志已启用"),
  },
});
