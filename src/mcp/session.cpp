/*
 * Runs one MCP session over a sink supplied by the caller. Accept takes each parsed message, and
 * dispatch checks it against a method table and per-method params records. Requests are answered
 * inline, except tools/call, which moves to the server's worker pool so later messages keep
 * flowing. Until initialize params are stored, only initialize, ping and the initialized
 * notification get through. Every reply and notification is written under one write lock, and a
 * silenced session writes nothing. A running-task count, with the accepting and finalizing flags,
 * decides when closing completes: the last task to end disconnects from the server, runs the close
 * callback once and marks the session Closed.
 */
#include "mcp/session.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "json/read.hpp"
#include "json/writer.hpp"

namespace kestrun::mcp {

namespace {

// The method names as they arrive in "method"; the table below and the branches in dispatch
// compare against these.
constexpr std::string_view MethodInitialize = "initialize";
constexpr std::string_view MethodPing = "ping";
constexpr std::string_view MethodInitialized = "notifications/initialized";
constexpr std::string_view MethodToolsList = "tools/list";
constexpr std::string_view MethodToolsCall = "tools/call";
constexpr std::string_view MethodSetLevel = "logging/setLevel";
constexpr std::string_view MethodPromptsList = "prompts/list";
constexpr std::string_view MethodPromptsGet = "prompts/get";
constexpr std::string_view MethodResourcesList = "resources/list";
constexpr std::string_view MethodTemplatesList = "resources/templates/list";
constexpr std::string_view MethodResourcesRead = "resources/read";
constexpr std::string_view MethodSubscribe = "resources/subscribe";
constexpr std::string_view MethodUnsubscribe = "resources/unsubscribe";
constexpr std::string_view MethodComplete = "completion/complete";
constexpr std::string_view MethodCancelled = "notifications/cancelled";
constexpr std::string_view MethodProgress = "notifications/progress";
constexpr std::string_view MethodRootsChanged = "notifications/roots/list_changed";

// ---- params records -------------------------------------------------------
// The JSON kind each member of a method's params must have when present and
// not null; other members are ignored.

enum class FieldKind { String, Number, Object, StringMap, Any };

// One member that a params record checks: its name, matched in any letter case, and the kind its
// value must have.
struct Field {
  std::string_view name;
  FieldKind kind;
};

// typeName appears only in error texts; fields lists the members whose kinds are checked.
struct Record {
  std::string_view typeName;
  std::span<const Field> fields;
};

// Every record includes "_meta", so a client's metadata object passes each method's check and a
// non-object there is rejected.
constexpr Field MetaField{"_meta", FieldKind::Object};

constexpr std::array InitializeFields{Field{"protocolVersion", FieldKind::String},
                                      Field{"capabilities", FieldKind::Object},
                                      Field{"clientInfo", FieldKind::Object}, MetaField};
constexpr std::array MetaOnlyFields{MetaField};
constexpr std::array ListFields{Field{"cursor", FieldKind::String}, MetaField};
constexpr std::array CallToolFields{Field{"name", FieldKind::String}, Field{"arguments", FieldKind::Any},
                                    MetaField};
constexpr std::array SetLevelFields{Field{"level", FieldKind::String}, MetaField};
constexpr std::array GetPromptFields{Field{"name", FieldKind::String},
                                     Field{"arguments", FieldKind::StringMap}, MetaField};
constexpr std::array UriFields{Field{"uri", FieldKind::String}, MetaField};
constexpr std::array CompleteFields{Field{"ref", FieldKind::Object}, Field{"argument", FieldKind::Object},
                                    Field{"context", FieldKind::Object}, MetaField};
constexpr std::array CancelledFields{Field{"requestId", FieldKind::Any}, Field{"reason", FieldKind::String},
                                     MetaField};
constexpr std::array ProgressFields{Field{"progressToken", FieldKind::Any},
                                    Field{"progress", FieldKind::Number}, Field{"total", FieldKind::Number},
                                    Field{"message", FieldKind::String}, MetaField};

constexpr Record InitializeRecord{"InitializeParams", InitializeFields};
constexpr Record PingRecord{"PingParams", MetaOnlyFields};
constexpr Record InitializedRecord{"InitializedParams", MetaOnlyFields};
constexpr Record ListToolsRecord{"ListToolsParams", ListFields};
constexpr Record CallToolRecord{"CallToolParams", CallToolFields};
constexpr Record SetLevelRecord{"SetLoggingLevelParams", SetLevelFields};
constexpr Record ListPromptsRecord{"ListPromptsParams", ListFields};
constexpr Record GetPromptRecord{"GetPromptParams", GetPromptFields};
constexpr Record ListResourcesRecord{"ListResourcesParams", ListFields};
constexpr Record ListTemplatesRecord{"ListResourceTemplatesParams", ListFields};
constexpr Record ReadResourceRecord{"ReadResourceParams", UriFields};
constexpr Record SubscribeRecord{"SubscribeParams", UriFields};
constexpr Record UnsubscribeRecord{"UnsubscribeParams", UriFields};
constexpr Record CompleteRecord{"CompleteParams", CompleteFields};
constexpr Record CancelledRecord{"CancelledNotificationParams", CancelledFields};
constexpr Record ProgressRecord{"ProgressNotificationParams", ProgressFields};
constexpr Record RootsChangedRecord{"RootsListChangedParams", MetaOnlyFields};

// ---- method table ---------------------------------------------------------

struct Method {
  std::string_view name;
  bool request;  // false: a notification
  bool paramsRequired;
  bool beforeInitialize;  // passes the gate without initialize params
  const Record* record;
};

// The columns are: whether the method takes an id, whether params must be present, whether it may
// arrive before initialize params are stored, and the record its params are checked against. A
// method without a row here is reported as not found by CheckMessage.
constexpr std::array Methods{
    Method{MethodInitialize, true, true, true, &InitializeRecord},
    Method{MethodPing, true, false, true, &PingRecord},
    Method{MethodInitialized, false, false, true, &InitializedRecord},
    Method{MethodToolsList, true, false, false, &ListToolsRecord},
    Method{MethodToolsCall, true, true, false, &CallToolRecord},
    Method{MethodSetLevel, true, true, false, &SetLevelRecord},
    Method{MethodPromptsList, true, false, false, &ListPromptsRecord},
    Method{MethodPromptsGet, true, true, false, &GetPromptRecord},
    Method{MethodResourcesList, true, false, false, &ListResourcesRecord},
    Method{MethodTemplatesList, true, false, false, &ListTemplatesRecord},
    Method{MethodResourcesRead, true, true, false, &ReadResourceRecord},
    Method{MethodSubscribe, true, true, false, &SubscribeRecord},
    Method{MethodUnsubscribe, true, true, false, &UnsubscribeRecord},
    Method{MethodComplete, true, true, false, &CompleteRecord},
    Method{MethodCancelled, false, false, false, &CancelledRecord},
    Method{MethodProgress, false, true, false, &ProgressRecord},
    Method{MethodRootsChanged, false, false, false, &RootsChangedRecord},
};

// A linear lookup over the seventeen rows; it returns nullptr for a method that has no row.
const Method* findMethod(std::string_view name) {
  for (const Method& m : Methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The three methods accepted before initialize params exist: the handshake messages and ping.
bool passesGate(std::string_view method) {
  return method == MethodInitialize || method == MethodPing || method == MethodInitialized;
}

// ---- error texts ----------------------------------------------------------

Error duringInitializationError(std::string_view method) {
  return Error("method " + Quote(method) + " is invalid during session initialization");
}
Error methodNotFoundError(std::string_view method) {
  return Wrapf(MethodNotFound(), Quote(method));
}
Error unexpectedIdError(std::string_view method) {
  return Wrapf(InvalidRequest(), "unexpected id for " + Quote(method));
}
Error missingIdError(std::string_view method) {
  return Wrapf(InvalidRequest(), "missing id for " + Quote(method));
}
// Kept as plain text so that missing initialize params can be reported without the invalid-request
// code, while other methods carry it.
constexpr std::string_view MissingParamsText = "missing required \"params\"";
Error missingParamsError() {
  return Wrapf(InvalidRequest(), MissingParamsText);
}
// The fixed parts "handling '" and "': " take 13 characters, so reserving 16 beyond the method
// name covers the whole prefix.
Error handlingError(std::string_view method, const Error& cause) {
  std::string prefix;
  prefix.reserve(method.size() + 16);
  prefix.append("handling '").append(method).append("': ");
  return Wrap(prefix, cause);
}
Error unmarshalParamsError(const boost::json::value& params, const Record& record,
                           std::string_view description) {
  return Error("unmarshaling " + Quote(json::Serialize(params)) + " into a " + std::string(record.typeName) +
               ": " + std::string(description));
}
Error unknownPromptError(std::string_view name) {
  return Error("unknown prompt " + Quote(name), CodeInvalidParams);
}
Error subscriptionsError() {
  return Wrapf(MethodNotFound(), "server does not support resource subscriptions");
}

// ---- params decoding ------------------------------------------------------

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Only A to Z are folded; every other byte, including non-ASCII, must match exactly, so
  // "RequestID" matches "requestId".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Null fits any kind. A StringMap is an object whose values are each a string or null, so
// {"a":"x","b":null} fits and {"a":1} does not.
bool fits(FieldKind kind, const boost::json::value& v) {
  if (v.is_null()) return true;  // null leaves a field at its zero value
  switch (kind) {
    case FieldKind::String:
      return v.is_string();
    case FieldKind::Number:
      return v.is_number();
    case FieldKind::Object:
      return v.is_object();
    case FieldKind::StringMap: {
      const boost::json::object* o = v.if_object();
      if (o == nullptr) return false;
      for (const auto& kv : *o) {
        if (!kv.value().is_string() && !kv.value().is_null()) return false;
      }
      return true;
    }
    case FieldKind::Any:
      return true;
  }
  return true;
}

// The kind names used in checkRecord's field-mismatch message.
std::string_view kindText(FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
      return "string";
    case FieldKind::Number:
      return "number";
    case FieldKind::Object:
      return "object";
    case FieldKind::StringMap:
      return "object of strings";
    case FieldKind::Any:
      return "any";
  }
  return "any";
}

// Checks that params (an object, not null) fits record: every member that
// names a field, in any letter case, has the field's kind.
Status checkRecord(const Record& record, const boost::json::value& params) {
  // Params that are not an object fail at once, naming the JSON kind found and the record type.
  const boost::json::object* obj = params.if_object();
  if (obj == nullptr) {
    return std::unexpected(Error("cannot unmarshal " + std::string(json::KindName(params)) + " into " +
                                 std::string(record.typeName)));
  }
  // For each member, the first field whose name matches when folded decides the check, and the
  // break stops there. Members that match no field are ignored.
  for (const auto& kv : *obj) {
    const std::string_view name(kv.key().data(), kv.key().size());
    for (const Field& f : record.fields) {
      if (!asciiEqualFold(name, f.name)) continue;
      if (!fits(f.kind, kv.value())) {
        return std::unexpected(Error("cannot unmarshal " + std::string(json::KindName(kv.value())) +
                                     " into field " + Quote(f.name) + " of type " +
                                     std::string(kindText(f.kind))));
      }
      break;
    }
  }
  return {};
}

// A text member of checked params; empty when absent or null.
std::string_view textMember(const boost::json::object& params, std::string_view name) {
  // A value that is not a string also reads as empty, so absent, null and wrong-kind values all
  // give the same result here.
  const boost::json::value* v = json::FindMember(params, name);
  if (v == nullptr) return {};
  if (const boost::json::string* s = v->if_string()) return {s->data(), s->size()};
  return {};
}

// A request id named inside params, held as message ids are: a number goes
// through a double and is cut toward zero; any other kind is no id.
std::optional<Id> idFromValue(const boost::json::value& v) {
  // A string is kept as its text. Numbers are cut toward zero: 3.9 becomes 3, -2.5 becomes -2,
  // 1e20 becomes the largest int64 and -1e20 the smallest.
  if (const boost::json::string* s = v.if_string()) return Id(std::string(*s));
  if (!v.is_number()) return std::nullopt;
  double d = 0;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    d = static_cast<double>(v.get_uint64());
  } else {
    d = v.get_double();
  }
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (d >= limit) return Id(std::numeric_limits<int64_t>::max());
  if (d < -limit) return Id(std::numeric_limits<int64_t>::min());
  return Id(static_cast<int64_t>(std::trunc(d)));
}

// The "tools" capability, with listChanged true, appears only once a tool is registered, while
// "logging" is always announced as an empty object. The version written is the negotiated one,
// which may differ from the one requested.
std::string initializeResult(const McpServer& server, std::string_view version) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("capabilities");
  w.BeginObject();
  w.Key("logging");
  w.BeginObject();
  w.EndObject();
  if (server.HasTools()) {
    w.Key("tools");
    w.BeginObject();
    w.Key("listChanged");
    w.Bool(true);
    w.EndObject();
  }
  w.EndObject();
  w.Key("protocolVersion");
  w.String(version);
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String(server.Identity().name);
  w.Key("version");
  w.String(server.Identity().version);
  w.EndObject();
  w.EndObject();
  return out;
}

// The empty list of a list method that has nothing to list.
Result<std::string> emptyList(std::string_view member, const boost::json::object& params) {
  // A non-empty cursor is still decoded: a malformed one gets invalid params, while a well-formed
  // one gets the same empty list as no cursor.
  if (const std::string_view cursor = textMember(params, "cursor"); !cursor.empty()) {
    if (const auto decoded = Registry::DecodeCursor(cursor); !decoded)
      return std::unexpected(decoded.error());
  }
  std::string out;
  out.append("{");
  json::AppendString(out, member);
  // E.g. the member "prompts" yields {"prompts":[]}.
  out.append(":[]}");
  return out;
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (const std::string_view v : SupportedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

// Returns the requested version when it is supported; otherwise it answers with
// FallbackProtocolVersion.
std::string_view NegotiateProtocolVersion(std::string_view requested) {
  for (const std::string_view v : SupportedProtocolVersions) {
    if (v == requested) return v;
  }
  return FallbackProtocolVersion;
}

bool IsKnownMethod(std::string_view method) {
  return findMethod(method) != nullptr;
}

// The checks run in this order: unknown method, an id on a notification, a missing id on a
// request, then missing params where the table requires them. Replies pass untouched. Params that
// are present as JSON null count as present here and are handled by dispatch.
Status CheckMessage(const Message& msg) {
  if (msg.kind == Message::Kind::Reply) return {};
  const Method* m = findMethod(msg.method);
  if (m == nullptr) return std::unexpected(methodNotFoundError(msg.method));
  if (!m->request && msg.kind == Message::Kind::Request)
    return std::unexpected(unexpectedIdError(msg.method));
  if (m->request && msg.kind == Message::Kind::Notification)
    return std::unexpected(missingIdError(msg.method));
  if (m->paramsRequired && !msg.params) return std::unexpected(missingParamsError());
  return {};
}

// A reply's content: the result's JSON text, or an error with optional data.
struct Session::Reply {
  // Implicit, so that a handler's outcome of any of these kinds is a reply.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reply(std::string resultJson) : result(std::move(resultJson)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reply(Error e, std::string dataJson = {}) : error(std::move(e)), data(std::move(dataJson)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reply(Result<std::string> r) {
    if (r) {
      result = std::move(*r);
    } else {
      error = std::move(r.error());
    }
  }
  // Each constructor sets exactly one of result and error, and respond relies on that to choose
  // between EncodeResult and EncodeError. data is sent only with an error.
  std::optional<std::string> result;
  std::optional<Error> error;
  std::string data;
};

// Connect takes a shared_ptr, so it runs only after make_shared; from then on the session receives
// the server's notifications until it closes.
std::shared_ptr<Session> Session::Open(McpServer& server, Sink sink, std::function<void()> onClosed) {
  auto session = std::make_shared<Session>(Key{}, server, std::move(sink), std::move(onClosed));
  server.Connect(session);
  return session;
}

Session::Session(Key, McpServer& server, Sink sink, std::function<void()> onClosed)
    : server_(server), sink_(std::move(sink)), onClosed_(std::move(onClosed)) {}

// ---- tasks and states -----------------------------------------------------

bool Session::beginTask() {
  // Refuses once stop has run. An accepted task keeps running_ above zero, so the session cannot
  // finish closing underneath it.
  const std::lock_guard lock(stateMu_);
  if (!accepting_) return false;
  ++running_;
  return true;
}

// Counts without checking accepting_. It is called only while the caller's own task is counted, so
// running_ cannot have reached zero and the new task is never refused midway.
void Session::addTask() {
  const std::lock_guard lock(stateMu_);
  ++running_;
}

void Session::endTask() {
  std::function<void()> onClosed;
  {
    const std::lock_guard lock(stateMu_);
    // Only the task that brings running_ to zero after stop goes on, and finalizing_ makes that
    // happen once. Moving onClosed_ out means the callback runs at most once.
    if (--running_ != 0 || accepting_ || finalizing_) return;
    finalizing_ = true;
    onClosed = std::move(onClosed_);
  }
  // Disconnect and the callback run outside stateMu_, which the session's other paths take only
  // briefly.
  server_.Disconnect(this);
  if (onClosed) onClosed();
  // Closed only now, so that whoever waits for it finds the transport told.
  const std::lock_guard lock(stateMu_);
  state_ = State::Closed;
  closedCv_.notify_all();
}

void Session::stop(bool silence) {
  // The flag is set before closing starts, so any later send is dropped, even one made by a task
  // that is still running.
  if (silence) silenced_.store(true, std::memory_order_release);
  {
    const std::lock_guard lock(stateMu_);
    // A stop after closing has begun has nothing left to do.
    if (finalizing_) return;
    accepting_ = false;
    state_ = State::Closing;
    // Example: with two tasks running, stop raises running_ to 3 and its own endTask brings it
    // back to 2, so the second of those tasks to end finishes the close. With none running, this
    // call finishes it.
    ++running_;  // so that the last one out, perhaps this call, closes
  }
  endTask();
}

void Session::Close() {
  // Close silences output, so replies still pending from running tasks are dropped; Finish lets
  // them go out before the session closes.
  stop(true);
}

void Session::Finish() {
  stop(false);
}

void Session::WaitClosed() {
  std::unique_lock lock(stateMu_);
  // Returns once endTask has run the close callback and marked the session Closed.
  closedCv_.wait(lock, [&] { return state_ == State::Closed; });
}

Session::State Session::CurrentState() const {
  const std::lock_guard lock(stateMu_);
  return state_;
}

bool Session::HasInitializeParams() const {
  const std::lock_guard lock(stateMu_);
  return initializeParams_.has_value();
}

std::optional<std::string> Session::RequestedProtocolVersion() const {
  const std::lock_guard lock(stateMu_);
  // Empty until initialize has been handled, even though requestedVersion_ already holds default
  // text before then.
  if (!initializeParams_) return std::nullopt;
  return requestedVersion_;
}

// ---- sending --------------------------------------------------------------

bool Session::Notify(std::string json, std::chrono::steady_clock::time_point deadline) {
  // Counted as a task so the session cannot finish closing during the send; a closing session
  // refuses it and the result is false.
  if (!beginTask()) return false;
  bool sent = false;
  // The wait for the write lock lasts only until the deadline, so a writer busy past it makes
  // Notify report false instead of blocking.
  if (writeMu_.tryLockUntil(deadline)) {
    // Adopts the lock that tryLockUntil acquired, so it is released on every path out.
    const std::lock_guard lock(writeMu_, std::adopt_lock);
    if (!silenced_.load(std::memory_order_acquire)) {
      sink_(std::nullopt, std::move(json));
      sent = true;
    }
  }
  endTask();
  return sent;
}

void Session::send(const std::optional<Id>& inReplyTo, std::string json) {
  // Every write to the sink, reply or notification, happens under writeMu_, so messages never
  // interleave; the silenced check is made under the same lock.
  const std::lock_guard lock(writeMu_);
  if (!silenced_.load(std::memory_order_acquire)) sink_(inReplyTo, std::move(json));
}

// A lock with timed acquisition, built by hand: held_ is the real lock state, guarded by mu_, and
// cv_ wakes waiters when it clears. Having lock and unlock lets lock_guard hold it.
void Session::WriteLock::lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
}

bool Session::WriteLock::tryLockUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Session::WriteLock::unlock() {
  {
    const std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notifies after mu_ is released, so the woken waiter can take mu_ at once; waking one waiter
  // suffices because only one can hold the lock.
  cv_.notify_one();
}

void Session::respond(const Id& id, const Reply& reply) {
  // A result goes through EncodeResult; an error goes through EncodeError together with its
  // optional data.
  deliver(id, reply.result ? EncodeResult(id, *reply.result) : EncodeError(id, *reply.error, reply.data));
}

void Session::deliver(const Id& id, std::string json) {
  {
    // No longer in progress before the reply leaves: a client may reuse the
    // id as soon as it has read the reply.
    const std::lock_guard lock(stateMu_);
    inProgress_.erase(id);
  }
  send(id, std::move(json));
}

// ---- accepting and dispatch -----------------------------------------------

class Session::TaskCount {
 public:
  // Ends the task begun by beginTask or addTask when it leaves scope, on every return path.
  explicit TaskCount(Session& s) : s_(s) {}
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() { s_.endTask(); }

 private:
  Session& s_;
};

void Session::Accept(Message msg) {
  // A session that has stopped accepting drops the message without any reply.
  if (!beginTask()) return;
  const TaskCount count(*this);
  // The count is taken before this return, so even an ignored reply keeps the session from closing
  // while Accept runs.
  if (msg.kind == Message::Kind::Reply) return;  // the server sends no requests

  // dispatchMu_ makes messages dispatch one at a time, in the order Accept is called; a tool call
  // leaves this lock once it moves to a worker.
  const std::lock_guard dispatchLock(dispatchMu_);
  if (msg.kind == Message::Kind::Request) {
    const std::lock_guard lock(stateMu_);
    // A request whose id is already in progress is dropped without a reply; the entry is removed
    // when its reply is delivered.
    if (!inProgress_.try_emplace(*msg.id).second) return;
  }
  // A cancellation is inspected before the gate. If its params are unusable it stops here, and a
  // request sent under that method has its in-progress entry released again.
  if (msg.method == MethodCancelled && !inspectCancellation(msg)) {
    if (msg.kind == Message::Kind::Request) {
      const std::lock_guard lock(stateMu_);
      inProgress_.erase(*msg.id);
    }
    return;
  }
  dispatch(std::move(msg));
}

bool Session::inspectCancellation(const Message& msg) {
  boost::json::object empty;
  // Absent or null params are read as an empty object, which lacks requestId and so yields false.
  const boost::json::value* params = msg.params ? &*msg.params : nullptr;
  if (params != nullptr && !params->is_null() && !checkRecord(CancelledRecord, *params)) return false;
  const boost::json::object& obj = params != nullptr && params->is_object() ? params->get_object() : empty;
  const boost::json::value* requestId = json::FindMember(obj, "requestId");
  if (requestId == nullptr) return false;
  const std::optional<Id> id = idFromValue(*requestId);
  if (!id) return false;
  const std::lock_guard lock(stateMu_);
  // Only an id still in progress is signalled, through its stop source. An unknown or finished id
  // is ignored, and the function still returns true.
  if (const auto it = inProgress_.find(*id); it != inProgress_.end()) it->second.request_stop();
  return true;
}

void Session::dispatch(Message msg) {
  const bool request = msg.kind == Message::Kind::Request;
  // Gate.
  if (!passesGate(msg.method) && !HasInitializeParams()) {
    if (request) respond(*msg.id, duringInitializationError(msg.method));
    return;
  }
  // Lookup, kind, params presence.
  if (const Status checked = CheckMessage(msg); !checked) {
    if (request) respond(*msg.id, checked.error());
    return;
  }
  // Cannot be null, because CheckMessage has just confirmed that the method exists.
  const Method& method = *findMethod(msg.method);

  // Params decoding.
  const boost::json::object noParams;
  const boost::json::object* params = &noParams;
  // Present, non-null params are checked against the method's record. For example, {"name":5} for
  // tools/call fails because "name" must be a string, and the error is reported under a "handling
  // 'tools/call': " prefix.
  if (msg.params && !msg.params->is_null()) {
    if (const Status fitsRecord = checkRecord(*method.record, *msg.params); !fitsRecord) {
      if (request) {
        respond(*msg.id, handlingError(msg.method, unmarshalParamsError(*msg.params, *method.record,
                                                                        fitsRecord.error().message)));
      }
      return;
    }
    params = &msg.params->get_object();
  } else if (msg.params && method.paramsRequired) {
    if (request) {
      const Error inner =
          msg.method == MethodInitialize ? Error(std::string(MissingParamsText)) : missingParamsError();
      respond(*msg.id, handlingError(msg.method, inner));
    }
    return;
  }

  // tools/call goes to a worker and takes the message whole; other requests and notifications are
  // handled inline under the dispatch lock.
  if (msg.method == MethodToolsCall) {
    callTool(std::move(msg));
  } else if (request) {
    handleRequest(msg, *params);
  } else {
    handleNotification(msg, *params);
  }
}

void Session::handleNotification(const Message& msg, const boost::json::object&) {
  if (msg.method != MethodInitialized) return;  // the others have no effect
  const std::lock_guard lock(stateMu_);
  // Before initialize, or a second time: an error that a notification drops.
  if (initializeParams_ && !initialized_) initialized_ = true;
}

void Session::handleRequest(const Message& msg, const boost::json::object& params) {
  const Id& id = *msg.id;
  const std::string_view method = msg.method;

  if (method == MethodInitialize) {
    // The requested version is stored as given, supported or not, while the reply carries the
    // negotiated one. A repeated initialize overwrites the stored params.
    const std::string_view requested = textMember(params, "protocolVersion");
    {
      const std::lock_guard lock(stateMu_);
      initializeParams_ = params;
      requestedVersion_.assign(requested);
      // Only an open session advances to Initialized; a session that is already closing keeps its
      // state.
      if (state_ == State::Open) state_ = State::Initialized;
    }
    respond(id, initializeResult(server_, NegotiateProtocolVersion(requested)));
  } else if (method == MethodPing) {
    respond(id, std::string("{}"));
  } else if (method == MethodToolsList) {
    // An invalid cursor comes back from List as an error, which becomes the error reply.
    respond(id, server_.Tools().List(textMember(params, "cursor")));
  } else if (method == MethodSetLevel) {
    {
      const std::lock_guard lock(stateMu_);
      // The level is stored as text and is not checked against any list of levels.
      logLevel_.assign(textMember(params, "level"));
    }
    respond(id, std::string("{}"));
  } else if (method == MethodPromptsList) {
    respond(id, emptyList("prompts", params));
  } else if (method == MethodResourcesList) {
    respond(id, emptyList("resources", params));
  } else if (method == MethodTemplatesList) {
    respond(id, emptyList("resourceTemplates", params));
  } else if (method == MethodPromptsGet) {
    // There are no prompts, so every name is unknown; the error carries the invalid-params code.
    respond(id, unknownPromptError(textMember(params, "name")));
  } else if (method == MethodResourcesRead) {
    // The requested uri goes back as the error's data, an object with a single "uri" member.
    std::string data = R"({"uri":)";
    json::AppendString(data, textMember(params, "uri"));
    data.push_back('}');
    respond(id, Reply(ResourceNotFound(), std::move(data)));
  } else if (method == MethodSubscribe) {
    respond(id, subscriptionsError());
  } else {  // resources/unsubscribe, completion/complete: features the server lacks
    respond(id, methodNotFoundError(method));
  }
}

void Session::callTool(Message msg) {
  // A tool call blocks for up to its time limit: it runs on a worker so that
  // the messages after it are dispatched meanwhile. The message moves along
  // whole, so large arguments are never copied.
  addTask();
  // shared_from_this keeps the session alive on the worker even if its owner lets go of it in the
  // meantime.
  server_.Workers().Run([self = shared_from_this(), msg = std::move(msg)]() {
    const TaskCount count(*self);
    // params is an object here: tools/call requires params, and dispatch has already rejected
    // absent, null and non-object ones.
    const boost::json::object& params = msg.params->get_object();
    // A missing name reads as empty and fails the lookup as an unknown tool.
    const std::string_view name = textMember(params, "name");
    Result<ToolResult> result = self->server_.Tools().Call(name, json::FindMember(params, "arguments"));
    if (result) {
      // Built in place: a tool's text can be a megabyte, escaped once more here.
      std::string json = BeginResult(*msg.id, ToolResultSizeHint(*result));
      AppendToolResult(json, *result);
      EndResult(json);
      self->deliver(*msg.id, std::move(json));
    } else {
      // Unknown tools, argument failures and handler errors all become error replies carrying
      // their own codes.
      self->respond(*msg.id, std::move(result.error()));
    }
  });
}

}  // namespace kestrun::mcp
