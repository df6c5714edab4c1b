// Holds the local API's fixed candidate ports (and others), so the server cannot bind them.
import { createServer, type Server } from "node:net";

export const API_PORTS = [17872, 17873, 17874, 17875, 17876];

export function occupyApiPorts(): Promise<() => Promise<void>> {
  return occupyPorts(API_PORTS);
}

// Listens on each port of 127.0.0.1; answers the function that frees them all.
export async function occupyPorts(ports: number[]): Promise<() => Promise<void>> {
  const servers: Server[] = [];
  const closeAll = () => Promise.all(servers.map((s) => new Promise<void>((resolve) => s.close(() => resolve())))).then(() => {});
  try {
    for (const port of ports) {
      const server = createServer();
      await new Promise<void>((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", resolve);
      });
      servers.push(server);
    }
  } catch (err) {
    await closeAll();
    throw new Error(`could not hold the ports (is something else using them?): ${String(err)}`);
  }
  return closeAll;
}
