import { describe, expect, it } from "vitest";
import { apiStatusLabel } from "./apiStatus";

describe("apiStatusLabel", () => {
  it.each<[string, boolean, number, string | null, string]>([
    ["running", true, 17872, null, "api :17872"],
    ["running on a fallback port", true, 17874, null, "api :17874"],
    ["stopped, port taken", false, 17872, "Port 17872 is already in use by another local process.", "api port busy"],
    ["stopped, every candidate taken", false, 17872, "Could not start the local Helper API on ports 17872, 17873. 17872: Port 17872 is Already In Use by another local process.", "api port busy"],
    ["stopped without an error", false, 0, null, "api offline"],
    ["stopped with another error", false, 17872, "Could not bind 127.0.0.1:17872: Permission denied", "api offline"],
  ])("%s", (_name, running, port, error, label) => {
    expect(apiStatusLabel({ apiServer: { running, port, error } })).toBe(label);
  });
});
