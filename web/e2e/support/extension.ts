// The browser extension's side of the local API, for full-stack tests: plain
// HTTP on 127.0.0.1 with an extension origin.
import { request } from "node:http";

export const EXTENSION_ORIGIN = "chrome-extension://deskwright-browser-test";

export interface ApiAnswer {
  status: number;
  body: unknown;
}

export function apiRequest(
  port: number,
  method: "GET" | "POST",
  path: string,
  body?: unknown,
  headers: Record<string, string> = {},
): Promise<ApiAnswer> {
  const text = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: "127.0.0.1",
        port,
        method,
        path,
        headers: {
          Origin: EXTENSION_ORIGIN,
          ...(text === undefined ? {} : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) }),
          ...headers,
        },
      },
      (res) => {
        let raw = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (raw += chunk));
        res.on("end", () => {
          let parsed: unknown = raw;
          try {
            parsed = JSON.parse(raw);
          } catch {
            // not JSON: kept as text
          }
          resolve({ status: res.statusCode ?? 0, body: parsed });
        });
      },
    );
    req.on("error", reject);
    if (text !== undefined) req.write(text);
    req.end();
  });
}

// Asks to pair; answers the pairing request's id.
export async function requestPairing(port: number, name: string): Promise<string> {
  const answer = await apiRequest(port, "POST", "/local/v1/pair", { name });
  if (answer.status !== 200) throw new Error(`pairing refused: ${answer.status} ${JSON.stringify(answer.body)}`);
  return (answer.body as { pairingId: string }).pairingId;
}

export function pollPairing(port: number, id: string): Promise<ApiAnswer> {
  return apiRequest(port, "GET", `/local/v1/pair/${id}`);
}

// Posts one report (source status, window heartbeat, command results) with the pairing token.
export function postReport(port: number, path: string, token: string, body: unknown): Promise<ApiAnswer> {
  return apiRequest(port, "POST", path, body, { "X-Tallowby-Token": token });
}
