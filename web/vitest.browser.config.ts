// Browser tests: playwright-core drives Debian's Chromium on the built page,
// in preview mode (e2e/preview) and through the harness's test bridge
// (e2e/stack). One file at a time: the full-stack files bind the API's ports.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
