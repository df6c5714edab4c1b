// Where the browser tests find what the build made. CTest passes the paths;
// by hand they default to the build folder beside web/.
import { existsSync } from "node:fs";
import { resolve } from "node:path";

const webDir = resolve(import.meta.dirname, "../..");

export const chromiumPath = process.env.DESKWRIGHT_CHROMIUM ?? "/usr/bin/chromium";
export const webDist = process.env.DESKWRIGHT_WEB_DIST ?? resolve(webDir, "../build/web/dist");
export const harnessPath = process.env.DESKWRIGHT_HARNESS ?? resolve(webDir, "../build/deskwright-harness");

export function required(path: string, what: string): string {
  if (!existsSync(path)) throw new Error(`${what} not found at ${path}: build the project first (scripts/build.sh)`);
  return path;
}
