// Drives the built server with the official MCP TypeScript SDK client over stdio:
// initialize, list the tools, call all five and check what comes back.
// Usage: node stdio_client.mjs <path to kestrun>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const bin = process.argv[2];
assert.ok(bin, "usage: node stdio_client.mjs <kestrun binary>");
const workdir = mkdtempSync(join(tmpdir(), "kestrun-interop-"));

const transport = new StdioClientTransport({ command: bin, args: ["-workdir", workdir], stderr: "pipe" });
const client = new Client({ name: "kestrun-interop", version: "1.0.0" });
const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

try {
  await client.connect(transport);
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
  console.log("stdio interop: ok");
} finally {
  await client.close();
  rmSync(workdir, { recursive: true, force: true });
}
