// Holds the local API's fixed candidate ports, so the server cannot bind any.
import { createServer, type Server } from "node:net";

export const API_PORTS = [17872, 17873, 17874, 17875, 17876];

export async function occupyApiPorts(): Promise<() => Promise<void>> {
  const servers: Server[] = [];
  const closeAll = () => Promise.all(servers.map((s) => new Promise<void>((resolve) => s.close(() => resolve())))).then(() => {});
  try {
    for (const port of API_PORTS) {
      const server = createServer();
      await new Promise<void>((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", resolve);
      });
      servers.push(server);
    }
  } catch (err) {
    await closeAll();
    throw new Error(`could not hold the API ports (is something else using them?): ${String(err)}`);
  }
  return closeAll;
}
