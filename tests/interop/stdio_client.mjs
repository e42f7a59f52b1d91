// Drives the built server with the official MCP TypeScript SDK client over stdio:
// initialize, list the tools, call all five and check what comes back.
// Usage: node stdio_client.mjs <path to kestrun>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { checkTools } from "./support.mjs";

const bin = process.argv[2];
assert.ok(bin, "usage: node stdio_client.mjs <kestrun binary>");
const workdir = mkdtempSync(join(tmpdir(), "kestrun-interop-"));

const transport = new StdioClientTransport({ command: bin, args: ["-workdir", workdir], stderr: "pipe" });
const client = new Client({ name: "kestrun-interop", version: "1.0.0" });

try {
  await client.connect(transport);
  await checkTools(client, workdir);
  console.log("stdio interop: ok");
} finally {
  await client.close();
  rmSync(workdir, { recursive: true, force: true });
}
