/*
 * Implements the tool registry. AddTool compiles a definition's schema, renders its list entry
 * ahead of time and stores both with the handler in a map ordered by name. List serves pages of
 * those stored entries and caches the first page. Call looks a tool up, checks its arguments
 * against the compiled schema and runs the handler. Page cursors are the URL-safe Base64 of a
 * small JSON token holding the last name of the previous page, so the next page resumes right
 * after that name. The file also writes tool results as JSON and decodes the fields of typed
 * argument records.
 */
#include "mcp/registry.hpp"

#include <array>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "json/read.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace kestrun::mcp {

namespace {

// A character's position in this string is its six-bit value, so encoding indexes the string
// directly and base64Values builds the inverse.
constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char Base64Pad = '=';
// Marks bytes outside the alphabet in Base64Values; six-bit values never exceed 63, so this marker
// cannot be mistaken for one.
constexpr uint8_t NotBase64 = 0xFF;
// The page token inside a cursor: {"last":"<name>"}.
constexpr std::string_view CursorTokenKey = "last";

// Room for the text item's frame and the "isError" member.
constexpr std::size_t ToolResultOverhead = 64;
// Escaping grows text a little; reserve for a modest share of escapes.
constexpr std::size_t EscapeAllowanceDivisor = 8;

// Builds the 256-entry reverse table at compile time: every byte starts as NotBase64, then each
// alphabet character gets its index, so looking up any input byte is a single array read.
constexpr std::array<uint8_t, 256> base64Values() {
  std::array<uint8_t, 256> values{};
  for (uint8_t& v : values) v = NotBase64;
  for (std::size_t i = 0; i < Base64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<uint8_t>(i);
  }
  return values;
}
constexpr std::array<uint8_t, 256> Base64Values = base64Values();

std::string base64Encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes becomes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole three-byte groups are packed into 24 bits and emitted as four six-bit indices, highest
  // bits first.
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(in[i + 2])};
    out.push_back(Base64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(Base64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(Base64Alphabet[(n >> 6) & 0x3F]);
    out.push_back(Base64Alphabet[n & 0x3F]);
  }
  // One or two trailing bytes are zero-filled into a group: one byte yields two characters and two
  // pads, two bytes yield three characters and one pad.
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out.push_back(Base64Alphabet[(n >> 18) & 0x3F]);
    out.push_back(Base64Alphabet[(n >> 12) & 0x3F]);
    out.push_back(rest == 2 ? Base64Alphabet[(n >> 6) & 0x3F] : Base64Pad);
    out.push_back(Base64Pad);
  }
  return out;
}

// Padding is required; it may only close the last quantum.
std::optional<std::string> base64Decode(std::string_view in) {
  // Padded Base64 always comes in four-character quanta, so any other length is rejected before
  // decoding starts.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    // A pad counts only in the final quantum; anywhere else '=' looks up as NotBase64 and fails
    // the decode.
    const bool last = i + 4 == in.size();
    std::size_t pads = 0;
    // Pads are counted from the end: "xx==" gives 2 and "xxx=" gives 1. An '=' in the third place
    // followed by a non-pad counts as no pad and then fails as an invalid character.
    if (last && in[i + 3] == Base64Pad) pads = in[i + 2] == Base64Pad ? 2 : 1;
    uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      uint8_t v = 0;
      // Padded positions add zero bits, so n is always a full 24 bits and the byte extraction
      // below is the same for every quantum.
      if (k < 4 - pads) {
        v = Base64Values[static_cast<unsigned char>(in[i + k])];
        if (v == NotBase64) return std::nullopt;
      }
      n = (n << 6) | v;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    // Two pads leave one byte, one pad leaves two, and no pad leaves three.
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Stops the process with a message naming the tool; AddTool calls it when a tool's schema does not
// compile.
[[noreturn]] void badDefinition(std::string_view name, const Error& why) {
  const std::string msg = "kestrun: invalid definition of tool " + Quote(name) + ": " + why.message + "\n";
  // Nothing is left to do if the message does not get out: the process stops either way.
  (void)std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::abort();
}

// Renders the tool's "tools/list" entry once, at registration, so page only has to join stored
// text.
std::string toolEntry(const ToolDefinition& def) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("description");
  w.String(def.description);
  w.Key("inputSchema");
  w.Value(def.inputSchema);
  w.Key("name");
  w.String(def.name);
  w.EndObject();
  return out;
}

Error argumentsError(std::string_view detail) {
  std::string msg("validating \"arguments\": ");
  msg.append(detail);
  return Wrapf(InvalidParams(), msg);
}

// A number's value is printed as well, so the message shows which number failed, e.g. 1.5 given
// for an integer field.
Error fieldError(const boost::json::value& v, std::string_view want, std::string_view key) {
  std::string msg("cannot decode ");
  msg.append(json::KindName(v));
  if (v.is_number()) msg.append(" ").append(json::Serialize(v));
  msg.append(" into ").append(want).append(" field ").append(Quote(key));
  return Wrapf(InvalidParams(), msg);
}

}  // namespace

// Example: 800 bytes of text give 64 + 800 + 100 = 964 bytes reserved; heavily escaped text can
// still make the string grow.
std::size_t ToolResultSizeHint(const ToolResult& result) {
  return ToolResultOverhead + result.text.size() + result.text.size() / EscapeAllowanceDivisor;
}

void AppendToolResult(std::string& out, const ToolResult& result) {
  out.append(R"({"content":[{"type":"text","text":)");
  json::AppendString(out, result.text);
  out.append("}]");
  if (result.isError) out.append(R"(,"isError":true)");
  out.push_back('}');
}

std::string EncodeToolResult(const ToolResult& result) {
  std::string out;
  out.reserve(ToolResultSizeHint(result));
  AppendToolResult(out, result);
  return out;
}

namespace detail {

Status DecodeString(const boost::json::object& args, std::string_view key, std::string& out) {
  const boost::json::value* v = args.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  const boost::json::string* s = v->if_string();
  if (s == nullptr) return std::unexpected(fieldError(*v, "string", key));
  out.assign(s->data(), s->size());
  return {};
}

Status DecodeInt(const boost::json::object& args, std::string_view key, int64_t& out) {
  const boost::json::value* v = args.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return std::unexpected(fieldError(*v, "integer", key));
  // Every argument number travels as a double, so huge integers arrive rounded.
  double d = 0;
  // The int64, uint64 and double kinds all pass through a double, so an integer field accepts 3.0
  // but not 3.5.
  if (v->is_int64()) {
    d = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    d = static_cast<double>(v->get_uint64());
  } else {
    d = v->get_double();
  }
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // The negated range test also rejects NaN. Example: the uint64 9223372036854775807 becomes the
  // double 2^63 and is rejected, while -2^63 is accepted.
  if (!(d >= -limit && d < limit) || std::trunc(d) != d)
    return std::unexpected(fieldError(*v, "integer", key));
  out = static_cast<int64_t>(d);
  return {};
}

}  // namespace detail

// The schema is compiled before the lock is taken, so a bad definition aborts without holding it.
// A repeated name replaces the earlier tool, and clearing firstPage_ while both locks are held
// keeps List from serving a page built before the change.
void Registry::AddTool(ToolDefinition def, Handler handler) {
  Result<Schema> schema = Schema::Compile(def.inputSchema);
  if (!schema) badDefinition(def.name, schema.error());
  auto tool = std::make_shared<const Tool>(Tool{std::move(*schema), std::move(handler), toolEntry(def)});

  const std::unique_lock lock(mu_);
  tools_.insert_or_assign(std::move(def.name), std::move(tool));
  const std::lock_guard pageLock(pageMu_);
  firstPage_.reset();
}

// Takes up to ToolsPageSize entries starting at from. A cursor is added only when tools remain,
// and it names the last entry written, after which List resumes with upper_bound. With 2500 tools
// the pages hold 1000, 1000 and 500 entries, and only the last page has no cursor.
std::string Registry::page(Table::const_iterator from) const {
  std::string out(R"({"tools":[)");
  std::size_t taken = 0;
  auto it = from;
  for (; it != tools_.end() && taken < ToolsPageSize; ++it, ++taken) {
    if (taken > 0) out.push_back(',');
    out.append(it->second->json);
  }
  out.push_back(']');
  if (it != tools_.end()) {
    out.append(R"(,"nextCursor":)");
    json::AppendString(out, EncodeCursor(std::prev(it)->first));
  }
  out.push_back('}');
  return out;
}

Result<std::string> Registry::List(std::string_view cursor) const {
  // The first page is cached. Readers holding the shared lock may each build it while the cache is
  // empty; all of them build from the same table, so whichever store lands last is equally
  // correct.
  if (cursor.empty()) {
    const std::shared_lock lock(mu_);
    std::shared_ptr<const std::string> cached;
    {
      const std::lock_guard pageLock(pageMu_);
      cached = firstPage_;
    }
    if (!cached) {
      cached = std::make_shared<const std::string>(page(tools_.begin()));
      const std::lock_guard pageLock(pageMu_);
      firstPage_ = cached;
    }
    return *cached;
  }
  // Later pages are not cached. The decoded name need not still be registered, because upper_bound
  // finds the first name after it either way.
  Result<std::string> last = DecodeCursor(cursor);
  if (!last) return std::unexpected(last.error());
  const std::shared_lock lock(mu_);
  return page(tools_.upper_bound(*last));
}

Result<ToolResult> Registry::Call(std::string_view name, const boost::json::value* arguments) const {
  // Holding the shared_ptr lets the handler run after the lock is released and keeps the tool
  // alive even if it is replaced in the meantime.
  std::shared_ptr<const Tool> tool;
  {
    const std::shared_lock lock(mu_);
    const auto it = tools_.find(name);
    if (it == tools_.end()) return std::unexpected(Error("unknown tool " + Quote(name), CodeInvalidParams));
    tool = it->second;
  }

  // Absent or null arguments are an empty object.
  const boost::json::object none;
  const boost::json::object* args = &none;
  if (arguments != nullptr && !arguments->is_null()) {
    args = arguments->if_object();
    if (args == nullptr) {
      return std::unexpected(argumentsError("unmarshaling arguments: cannot decode " +
                                            std::string(json::KindName(*arguments)) + " into an object"));
    }
  }
  // The schema check runs first, then the handler. A typed handler decodes its record inside the
  // handler and reports its own decoding errors.
  if (Status valid = tool->schema.Validate(*args); !valid) {
    return std::unexpected(argumentsError(valid.error().message));
  }
  return tool->handler(*args);
}

std::string Registry::EncodeCursor(std::string_view lastName) {
  std::string token;
  json::Writer w(token);
  w.BeginObject();
  w.Key(CursorTokenKey);
  w.String(lastName);
  w.EndObject();
  return base64Encode(token);
}

// Every failure gives the same invalid-params error: bad Base64, JSON that is not an object, or a
// "last" member that is missing or not a string.
Result<std::string> Registry::DecodeCursor(std::string_view cursor) {
  const std::optional<std::string> token = base64Decode(cursor);
  if (!token) return std::unexpected(InvalidParams());
  const Result<boost::json::value> parsed = json::Parse(*token);
  if (!parsed || !parsed->is_object()) return std::unexpected(InvalidParams());
  const boost::json::value* last = parsed->get_object().if_contains(CursorTokenKey);
  if (last == nullptr || !last->is_string()) return std::unexpected(InvalidParams());
  return std::string(last->get_string());
}

}  // namespace kestrun::mcp
