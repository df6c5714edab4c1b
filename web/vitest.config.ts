// Unit tests of the pure modules: src/**/*.test.ts, in Node, no browser.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
