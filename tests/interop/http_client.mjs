// Drives the built server with the official MCP TypeScript SDK client over
// streamable HTTP on a loopback port: initialize, list the tools, call all
// five, run two calls at once, and end the session.
// Usage: node http_client.mjs <path to kestrun>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const bin = process.argv[2];
assert.ok(bin, "usage: node http_client.mjs <kestrun binary>");
const workdir = mkdtempSync(join(tmpdir(), "kestrun-interop-"));

const startAttempts = 5;
const readyLimitMs = 20000;
const pollMs = 10;

// A port that was free a moment ago; another process may take it first.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The server on a free port, once it accepts connections.
async function startServer() {
  for (let attempt = 0; attempt < startAttempts; attempt++) {
    const port = await freePort();
    const child = spawn(bin, ["-transport", "http", "-addr", `127.0.0.1:${port}`, "-workdir", workdir], {
      stdio: ["ignore", "ignore", "pipe"],
      env: { ...process.env, NO_COLOR: "1" },
    });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    let exited = false;
    child.once("exit", () => (exited = true));
    const deadline = Date.now() + readyLimitMs;
    while (!exited && Date.now() < deadline) {
      if (await connects(port)) return { child, port, stderr: () => stderr };
      await delay(pollMs);
    }
    child.kill("SIGKILL");
    if (!exited && !/address already in use/.test(stderr)) throw new Error(`server did not start: ${stderr}`);
  }
  throw new Error("no free port for the server");
}

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

const server = await startServer();
const url = new URL(`http://127.0.0.1:${server.port}/mcp`);
const transport = new StreamableHTTPClientTransport(url);
const client = new Client({ name: "kestrun-interop", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "kestrun", version: "1.0.0" });
  assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });
  assert.match(transport.sessionId, /^[A-Z2-7]{26}$/);

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["list_files", "read_file", "run_command", "run_nodejs", "write_file"],
  );

  const echo = await client.callTool({ name: "run_command", arguments: { command: "echo '<hi>' && echo err >&2" } });
  assert.equal(echo.isError, undefined);
  assert.deepEqual(JSON.parse(text(echo)), { stdout: "<hi>", stderr: "err", exit_code: 0 });

  const failed = await client.callTool({ name: "run_command", arguments: { command: "exit 3" } });
  assert.equal(failed.isError, true);
  assert.equal(JSON.parse(text(failed)).exit_code, 3);

  const written = await client.callTool({ name: "write_file", arguments: { path: "sub/a.txt", content: "héllo\n" } });
  assert.equal(text(written), "File written: sub/a.txt (7 bytes)");
  assert.equal(readFileSync(join(workdir, "sub/a.txt"), "utf8"), "héllo\n");

  const read = await client.callTool({ name: "read_file", arguments: { path: "sub/a.txt" } });
  assert.equal(text(read), "héllo");

  const listed = await client.callTool({ name: "list_files", arguments: {} });
  assert.equal(text(listed), "sub/");

  const node = await client.callTool({ name: "run_nodejs", arguments: { code: "console.log(6 * 7)" } });
  assert.deepEqual(JSON.parse(text(node)), { stdout: "42", stderr: "", exit_code: 0 });

  // Two calls at once in one session: the quick one is not held back by the
  // one that waits for it.
  const waiting = client.callTool({
    name: "run_command",
    arguments: { command: "while [ ! -e quick.done ]; do sleep 0.01; done; echo waited" },
  });
  const quick = await client.callTool({ name: "run_command", arguments: { command: "touch quick.done; echo quick" } });
  assert.equal(JSON.parse(text(quick)).stdout, "quick");
  assert.equal(JSON.parse(text(await waiting)).stdout, "waited");

  await assert.rejects(
    client.callTool({ name: "run_command", arguments: { cwd: "/" } }),
    (err) => err.code === -32602 && /unexpected additional properties \["cwd"\]/.test(err.message),
  );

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
