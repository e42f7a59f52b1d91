// Client messages for conversations with the server, and the decoding of its
// replies to tool calls:
//
//   std::string line = ToolCall(7, "read_file", Args({{"path", "a.txt"}}));
//   ToolReply r = DecodeToolReply(replyLine);     // id, isError, the text
//   RunOutcome o = DecodeRunOutcome(r.text);      // run_command's fields
//
// Decoding never throws: a line that is not what was expected yields a
// record whose valid flag is false and whose raw text tells what came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::e2e {

// The revision the conversations of these tests ask for.
inline constexpr std::string_view TestProtocolVersion = "2025-06-18";

[[nodiscard]] std::string InitializeRequest(int64_t id);
[[nodiscard]] std::string InitializedNotification();
[[nodiscard]] std::string PingRequest(int64_t id);
[[nodiscard]] std::string PongReply(int64_t id);
// A "tools/call" of tool with arguments given as a JSON object text.
[[nodiscard]] std::string ToolCall(int64_t id, std::string_view tool, std::string_view argumentsJson);

// A JSON object of text members, escaped as needed: Args({{"path", "a b"}}).
[[nodiscard]] std::string Args(const std::vector<std::pair<std::string, std::string>>& members);
// The same with one integer member added, for "timeout_sec".
[[nodiscard]] std::string Args(const std::vector<std::pair<std::string, std::string>>& members,
                               std::string_view intName, int64_t intValue);

// The id of any reply line; nullopt for notifications and for text that is
// not a JSON-RPC reply.
[[nodiscard]] std::optional<int64_t> ReplyId(std::string_view line);

struct ToolReply {
  bool valid = false;  // a result with exactly one text item
  std::string raw;     // the line as received
  int64_t id = -1;
  bool isError = false;
  std::string text;
};
[[nodiscard]] ToolReply DecodeToolReply(std::string_view line);

// The JSON text of a run_command or run_nodejs result.
struct RunOutcome {
  bool valid = false;
  std::string out;
  std::string err;
  int64_t exitCode = 0;
  std::optional<std::string> error;  // the "error" member, when present
};
[[nodiscard]] RunOutcome DecodeRunOutcome(std::string_view text);

// The data of the first "message" event in an event-stream body.
[[nodiscard]] std::optional<std::string> EventData(std::string_view body);

}  // namespace kestrun::e2e
