// Drives the built server with the official MCP TypeScript SDK client over
// streamable HTTP on a loopback port: initialize, list the tools, call all
// five, run two calls at once, and end the session.
// Usage: node http_client.mjs <path to kestrun>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { checkTools, startHttpServer, text } from "./support.mjs";

const bin = process.argv[2];
assert.ok(bin, "usage: node http_client.mjs <kestrun binary>");
const workdir = mkdtempSync(join(tmpdir(), "kestrun-interop-"));

const server = await startHttpServer(bin, workdir);
const url = new URL(`http://127.0.0.1:${server.port}/mcp`);
const transport = new StreamableHTTPClientTransport(url);
const client = new Client({ name: "kestrun-interop", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.match(transport.sessionId, /^[A-Z2-7]{26}$/);
  await checkTools(client, workdir);

  // Two calls at once in one session: the quick one is not held back by the
  // one that waits for it.
  const waiting = client.callTool({
    name: "run_command",
    arguments: { command: "while [ ! -e quick.done ]; do sleep 0.01; done; echo waited" },
  });
  const quick = await client.callTool({ name: "run_command", arguments: { command: "touch quick.done; echo quick" } });
  assert.equal(JSON.parse(text(quick)).stdout, "quick");
  assert.equal(JSON.parse(text(await waiting)).stdout, "waited");

  // Ending the session: its identifier is unknown afterwards.
  const sessionId = transport.sessionId;
  await transport.terminateSession();
  const after = await fetch(url, {
    method: "POST",
    headers: { Accept: "application/json, text/event-stream", "Mcp-Session-Id": sessionId },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 404);
  assert.equal(await after.text(), "session not found\n");
  console.log("http interop: ok");
} finally {
  await client.close();
  server.child.kill("SIGKILL");
  rmSync(workdir, { recursive: true, force: true });
}
