// The MCP TypeScript SDK's stdio server listing the tools of a tools/list answer given as a
// file: each parameter a string with its description, optional unless the answer marks it
// required, as the SDK's documentation registers a tool (zod shapes).
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";
import fs from "node:fs";

const tools = JSON.parse(fs.readFileSync(process.argv[2], "utf8")).result.tools;
const server = new McpServer({ name: "same-tools", version: "1.0.0" });
for (const tool of tools) {
  const required = new Set(tool.inputSchema.required ?? []);
  const shape = {};
  for (const [name, property] of Object.entries(tool.inputSchema.properties ?? {})) {
    const text = property.description ? z.string().describe(property.description) : z.string();
    shape[name] = required.has(name) ? text : text.optional();
  }
  server.registerTool(tool.name, { description: tool.description, inputSchema: shape }, async () => ({
    content: [{ type: "text", text: "ok" }],
  }));
}
await server.connect(new StdioServerTransport());
