// What the interop runners share: starting the built server over HTTP on a
// free loopback port, and the checks of the five tools that every client
// makes through the SDK.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as delay } from "node:timers/promises";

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

// The server in HTTP mode on a free loopback port, once it accepts
// connections; another port is tried when one was taken meanwhile. Each
// child started is handed to track (for the caller to kill on any way out).
export async function startHttpServer(bin, workdir, track = (child) => child) {
  for (let attempt = 0; attempt < startAttempts; attempt++) {
    const port = await freePort();
    const child = track(
      spawn(bin, ["-transport", "http", "-addr", `127.0.0.1:${port}`, "-workdir", workdir], {
        stdio: ["ignore", "ignore", "pipe"],
        env: { ...process.env, NO_COLOR: "1" },
      }),
    );
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    let exited = false;
    child.once("exit", () => (exited = true));
    const deadline = Date.now() + readyLimitMs;
    while (!exited && Date.now() < deadline) {
      if (await connects(port)) return { child, port, stderr: () => stderr, exited: () => exited };
      await delay(pollMs);
    }
    const ended = exited;
    child.kill("SIGKILL");
    if (/address already in use/.test(stderr)) continue;
    throw new Error(ended ? `server ended at start: ${stderr}` : `server did not accept within ${readyLimitMs} ms`);
  }
  throw new Error("no free port for the server");
}

// The text of a tool result with one text item.
export function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// Through a connected SDK client: the server's identity and capabilities,
// the tool list, a call of each of the five tools (workdir is the server's
// work directory), and an argument error answered as a protocol error.
export async function checkTools(client, workdir) {
  assert.deepEqual(client.getServerVersion(), { name: "kestrun", version: "1.0.0" });
  assert.deepEqual(client.getServerCapabilities(), { logging: {}, tools: { listChanged: true } });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["list_files", "read_file", "run_command", "run_nodejs", "write_file"],
  );
  const runCommand = tools.find((t) => t.name === "run_command");
  assert.deepEqual(runCommand.inputSchema.required, ["command"]);
  assert.equal(runCommand.inputSchema.additionalProperties, false);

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

  const missing = await client.callTool({ name: "read_file", arguments: { path: "nope.txt" } });
  assert.equal(missing.isError, true);
  assert.match(JSON.parse(text(missing)).error, /^failed to read file .*nope\.txt: open .*: no such file or directory$/);

  const listed = await client.callTool({ name: "list_files", arguments: {} });
  assert.equal(text(listed), "sub/");

  const node = await client.callTool({ name: "run_nodejs", arguments: { code: "console.log(6 * 7)" } });
  assert.deepEqual(JSON.parse(text(node)), { stdout: "42", stderr: "", exit_code: 0 });

  // Argument errors are protocol errors, not tool results.
  await assert.rejects(
    client.callTool({ name: "run_command", arguments: { cwd: "/" } }),
    (err) => err.code === -32602 && /unexpected additional properties \["cwd"\]/.test(err.message),
  );
}
