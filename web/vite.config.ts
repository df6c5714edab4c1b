import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Font files keep short, stable stems so the embedded table reads well:
// hanken-variable-<hash>.woff2, fraunces-500-<hash>.woff2, jetbrains-400-<hash>.woff2.
const fontStems: Array<[string, string]> = [
  ["hanken-grotesk", "hanken-variable"],
  ["fraunces", "fraunces-500"],
  ["jetbrains-mono", "jetbrains-400"],
];

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    target: "es2022",
    // Fonts and every other asset stay separate files; the page's policy
    // allows data: fonts, but the embedded table is the one source of files.
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const original = (asset.names?.[0] ?? "").toLowerCase();
          for (const [needle, stem] of fontStems) {
            if (original.includes(needle)) return `assets/${stem}-[hash][extname]`;
          }
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
});
