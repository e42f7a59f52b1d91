// The MCP server: the identity announced to clients, the tool registry, and
// the sessions connected to it (for the list-changed notification).
#pragma once

#include <string>

#include "mcp/registry.hpp"

namespace kestrun::mcp {

struct Implementation {
  std::string name;
  std::string version;
};

class McpServer {
 public:
  explicit McpServer(Implementation identity);

  [[nodiscard]] const Implementation& Identity() const;

  // Registers a tool and schedules the one "notifications/tools/list_changed"
  // to the sessions connected when the delay runs out.
  void AddTool(ToolDefinition def, Registry::Handler handler);
  template <class Args, class F>
  void AddTypedTool(ToolDefinition def, F handler);

  [[nodiscard]] const Registry& Tools() const;
};

}  // namespace kestrun::mcp
