#include "mcp/http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/http_decide.hpp"
#include "mcp/http_listen.hpp"
#include "mcp/http_sessions.hpp"

namespace kestrun::mcp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Bytes asked for by each read that watches a streaming client for its
// departure; what arrives is kept for the connection's next request.
constexpr std::size_t WatchReadBytes = 4096;
// A client that sends this much while its stream is open is no longer
// watched (it is pipelining, not leaving).
constexpr std::size_t MaxWatchedBytes = std::size_t{64} << 10;
// Most of a request body set aside before it arrives.
constexpr std::size_t BodyReserveBytes = std::size_t{1} << 20;
// Room a connection's read buffer keeps between requests.
constexpr std::size_t IdleBufferBytes = 4096;
// Before a connection is closed under a client that may still be sending,
// its input is read and dropped for at most this long and this much, so that
// the answer is not lost to a reset.
constexpr std::chrono::milliseconds LingerTime{500};
constexpr std::size_t LingerBytes = std::size_t{256} << 10;
constexpr std::size_t LingerReadBytes = 4096;
// Room for a chunk's size line: 16 hex digits and CRLF.
constexpr std::size_t ChunkSizeRoom = 20;

constexpr unsigned Http11 = 11;
constexpr std::string_view Crlf = "\r\n";
constexpr std::string_view LastChunk = "0\r\n\r\n";
constexpr std::string_view EventEndAndLastChunk = "\r\n0\r\n\r\n";
constexpr std::string_view ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view ExpectContinue = "100-continue";
constexpr std::string_view NoSniffHeader = "X-Content-Type-Options";
constexpr std::string_view NoSniff = "nosniff";
// Answers to requests that are not HTTP at all; the connection closes after them.
constexpr std::string_view MalformedRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
    "Request";
constexpr std::string_view HeadTooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A request body in a string that grows as the body arrives. The length a
// request declares is only a claim: no more than BodyReserveBytes is set
// aside before the bytes are there.
struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, BodyReserveBytes)));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (n > body_.max_size() - body_.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<RequestBody>;

// What every connection shares: the MCP server and the session table.
class Endpoint {
 public:
  explicit Endpoint(McpServer& server) : server_(server) {}

  SessionTable& Table() { return table_; }

  // A new session, entered in the table under a fresh identifier; it leaves
  // the table once it is closed.
  Result<std::shared_ptr<SessionEntry>> Create() {
    for (;;) {
      Result<std::string> id = NewSessionId();
      if (!id) return std::unexpected(id.error());
      SessionTable* table = &table_;
      auto entry = SessionEntry::Open(server_, std::move(*id),
                                      [table](const SessionEntry& closed) { table->Remove(closed); });
      if (table_.Add(entry)) return entry;
      entry->Close();  // the identifier is taken (130 random bits: never in practice)
    }
  }

  // Closes every session and waits until each is Closed, so that nothing
  // reaches a stream any more.
  void CloseAll() {
    const std::vector<std::shared_ptr<SessionEntry>> all = table_.All();
    for (const std::shared_ptr<SessionEntry>& e : all) e->Close();
    for (const std::shared_ptr<SessionEntry>& e : all) e->WaitClosed();
  }

 private:
  McpServer& server_;
  SessionTable table_;
};

// One client connection. Everything here is touched only on the thread
// that runs the connection's I/O context.
struct Connection {
  Connection(tcp::socket s, Endpoint& e)
      : socket(std::move(s)), endpoint(e), wake(std::make_shared<Wake>(socket.get_executor())) {
    boost::system::error_code ec;
    local = socket.local_endpoint(ec).address();
  }

  tcp::socket socket;
  Endpoint& endpoint;
  const std::shared_ptr<Wake> wake;
  asio::ip::address local;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;

  // The read that notices a streaming client going away.
  bool watching = false;
  bool stopWatching = false;
  bool clientGone = false;

  [[nodiscard]] const http::request<RequestBody>& Request() const { return parser->get(); }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// ---- plain answers ------------------------------------------------------------

http::response<http::string_body> plainResponse(const Connection& c, const PlainAnswer& a) {
  http::response<http::string_body> res{a.status, c.Request().version()};
  res.set(http::field::content_type, PlainContentType);
  res.set(NoSniffHeader, NoSniff);
  if (a.allowHeader) res.set(http::field::allow, AllowedMethods);
  res.body().reserve(a.message.size() + 1);
  res.body().append(a.message).push_back('\n');
  return res;
}

bool expectsContinue(const Connection& c) {
  const auto it = c.Request().find(http::field::expect);
  return it != c.Request().end() && beast::iequals(it->value(), ExpectContinue);
}

// Reads and drops what is left of a body the answer does not need; whether
// the connection can go on serving afterwards.
awaitable<bool> discardBody(ConnectionPtr c) {
  RequestParser& parser = *c->parser;
  if (parser.is_done()) co_return true;
  // The client waits for our go-ahead before it sends the body: never given.
  if (expectsContinue(*c)) co_return false;
  if (const auto length = parser.content_length(); length && *length > DiscardBodyBytes) co_return false;
  parser.body_limit(DiscardBodyBytes);
  const auto [ec, n] = co_await http::async_read(c->socket, c->buffer, parser, useTuple);
  parser.get().body().clear();
  co_return !ec;
}

// Writes res (only its head for a HEAD request); whether the connection can
// go on serving.
awaitable<bool> writeResponse(ConnectionPtr c, http::response<http::string_body> res) {
  res.prepare_payload();
  if (c->Request().method() == http::verb::head) {
    http::response_serializer<http::string_body> sr(res);
    const auto [ec, n] = co_await http::async_write_header(c->socket, sr, useTuple);
    co_return !ec && res.keep_alive();
  }
  const auto [ec, n] = co_await http::async_write(c->socket, res, useTuple);
  co_return !ec && res.keep_alive();
}

awaitable<bool> answerPlain(ConnectionPtr c, PlainAnswer a, bool closeAfter) {
  const bool bodyRead = !closeAfter && co_await discardBody(c);
  http::response<http::string_body> res = plainResponse(*c, a);
  res.keep_alive(bodyRead && c->Request().keep_alive());
  co_return co_await writeResponse(c, std::move(res));
}

awaitable<bool> answerPlain(ConnectionPtr c, PlainAnswer a) {
  co_return co_await answerPlain(std::move(c), std::move(a), false);
}

awaitable<bool> answerEmpty(ConnectionPtr c, http::status status) {
  const bool bodyRead = co_await discardBody(c);
  http::response<http::string_body> res{status, c->Request().version()};
  res.keep_alive(bodyRead && c->Request().keep_alive());
  co_return co_await writeResponse(c, std::move(res));
}

awaitable<bool> answerRedirect(ConnectionPtr c, std::string location) {
  const bool bodyRead = co_await discardBody(c);
  http::response<http::string_body> res{http::status::moved_permanently, c->Request().version()};
  res.set(http::field::location, location);
  res.keep_alive(bodyRead && c->Request().keep_alive());
  co_return co_await writeResponse(c, std::move(res));
}

// ---- event streams --------------------------------------------------------------

// The head of an event stream answer; it names the session when given one.
std::string streamHead(const Connection& c, std::string_view sessionId) {
  const bool chunked = c.Request().version() >= Http11;
  std::string head;
  head.reserve(256);
  head.append(chunked ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
  head.append("Cache-Control: ").append(EventStreamCacheControl).append(Crlf);
  head.append("Connection: keep-alive\r\n");
  head.append("Content-Type: ").append(EventStreamContentType).append(Crlf);
  if (!sessionId.empty()) head.append(SessionIdHeader).append(": ").append(sessionId).append(Crlf);
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append(Crlf);
  return head;
}

// Keeps a read pending on a streaming client: an end of input or an error
// means it has gone, which wakes the connection. Data is kept for the next
// request.
void watchClient(const ConnectionPtr& c) {
  if (c->buffer.size() >= MaxWatchedBytes) return;
  c->watching = true;
  c->socket.async_read_some(c->buffer.prepare(WatchReadBytes),
                            [c](boost::system::error_code ec, std::size_t n) {
                              c->buffer.commit(n);
                              c->watching = false;
                              if (ec && ec != asio::error::operation_aborted) c->clientGone = true;
                              if (!ec && !c->stopWatching) {
                                watchClient(c);
                                return;
                              }
                              c->wake->Notify();
                            });
}

awaitable<void> stopWatch(ConnectionPtr c) {
  c->stopWatching = true;
  if (c->watching) {
    boost::system::error_code ignored;
    c->socket.cancel(ignored);
  }
  while (c->watching) co_await c->wake->AsyncWait(useTuple);
  c->stopWatching = false;
}

// Writes the events of stream as they come, each in one write, until every
// request has its reply (a response stream), the session closes, or the
// client goes away. The head goes out with the first event, or at once for
// a standalone stream. Whether the connection can go on serving.
awaitable<bool> writeStream(ConnectionPtr c, std::shared_ptr<SessionEntry> entry,
                            std::shared_ptr<EventStream> stream, std::string head) {
  const bool chunked = c->Request().version() >= Http11;
  bool headSent = false;
  bool ok = true;
  if (stream->standalone) {
    const auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(head), useTuple);
    ok = !ec;
    headSent = true;
  }

  std::vector<std::string> events;
  std::array<char, ChunkSizeRoom> sizeLine{};
  bool ended = false;  // the last chunk went out with the last event
  while (ok) {
    const SessionEntry::StreamState state = entry->Take(*stream, events);
    for (std::size_t i = 0; i < events.size() && !c->clientGone; ++i) {
      const std::string& json = events[i];
      const std::size_t size = EventPrefix.size() + json.size() + EventSuffix.size();
      const auto [end, ec] = std::to_chars(sizeLine.data(), sizeLine.data() + sizeLine.size() - 2, size, 16);
      std::size_t sizeLen = static_cast<std::size_t>(end - sizeLine.data());
      sizeLine[sizeLen++] = '\r';
      sizeLine[sizeLen++] = '\n';
      // A reply that completes its stream takes the end of the body along.
      ended = chunked && state == SessionEntry::StreamState::Answered && i + 1 == events.size();
      const std::array<asio::const_buffer, 6> buffers{
          asio::buffer(headSent ? std::string_view() : std::string_view(head)),
          asio::buffer(sizeLine.data(), chunked ? sizeLen : 0),
          asio::buffer(EventPrefix),
          asio::buffer(json),
          asio::buffer(EventSuffix),
          asio::buffer(!chunked ? std::string_view()
                       : ended  ? EventEndAndLastChunk
                                : Crlf)};
      const auto [wec, n] = co_await asio::async_write(c->socket, buffers, useTuple);
      headSent = true;
      if (wec) {
        ok = false;
        break;
      }
    }
    events.clear();
    if (!ok || c->clientGone || state != SessionEntry::StreamState::Open) break;
    // Waiting for more: a client that leaves meanwhile must be noticed.
    if (!c->watching) watchClient(c);
    co_await c->wake->AsyncWait(useTuple);
  }

  if (c->watching) co_await stopWatch(c);
  if (!ok || c->clientGone) co_return false;
  if (!headSent) {
    const auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(head), useTuple);
    if (ec) co_return false;
  }
  if (!chunked) co_return false;  // the end of the stream is the end of the connection
  if (!ended) {
    const auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(LastChunk), useTuple);
    if (ec) co_return false;
  }
  co_return c->Request().keep_alive();
}

// ---- endpoint --------------------------------------------------------------------

// Hands messages to the session's inbound queue in order, waiting for room;
// false when the session closed first.
awaitable<bool> handOver(ConnectionPtr c, std::shared_ptr<SessionEntry> entry,
                         std::vector<Message> messages) {
  for (Message& msg : messages) {
    SessionEntry::HandOver h(std::move(msg), c->wake);
    SessionEntry::HandOver::State state = entry->Offer(h);
    // Answered here and now, unless another connection is handing this
    // session's messages on already.
    if (state == SessionEntry::HandOver::State::Queued) entry->Drain();
    while (state == SessionEntry::HandOver::State::Waiting) {
      co_await c->wake->AsyncWait(useTuple);
      state = entry->Poll(h);
    }
    if (state == SessionEntry::HandOver::State::Refused) co_return false;
  }
  co_return true;
}

// Closes the session a POST created, at the end of that POST, unless an
// "initialize" reached it.
class CreatedSession {
 public:
  explicit CreatedSession(std::shared_ptr<SessionEntry> entry) : entry_(std::move(entry)) {}
  CreatedSession(const CreatedSession&) = delete;
  CreatedSession& operator=(const CreatedSession&) = delete;
  ~CreatedSession() {
    if (entry_ && !entry_->Core().HasInitializeParams()) entry_->Close();
  }

 private:
  std::shared_ptr<SessionEntry> entry_;
};

awaitable<bool> servePost(ConnectionPtr c, std::shared_ptr<SessionEntry> entry, std::string revision) {
  std::optional<CreatedSession> created;
  if (!entry) {
    Result<std::shared_ptr<SessionEntry>> made = c->endpoint.Create();
    if (!made) {
      co_return co_await answerPlain(
          c, PlainAnswer{http::status::internal_server_error, made.error().message, false}, true);
    }
    entry = std::move(*made);
    created.emplace(entry);
  }

  if (!c->parser->is_done() && expectsContinue(*c)) {
    const auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(ContinueLine), useTuple);
    if (ec) co_return false;
  }
  const auto [readError, bodySize] = co_await http::async_read(c->socket, c->buffer, *c->parser, useTuple);
  if (readError) co_return co_await answerPlain(c, BodyReadFailedAnswer(), true);
  std::expected<PostBody, PlainAnswer> body;
  {
    // Given up as soon as it is read: a body can be megabytes.
    const std::string text = std::move(c->parser->get().body());
    body = DecodePostBody(text, revision);
  }
  if (!body) co_return co_await answerPlain(c, std::move(body.error()));

  if (body->requestIds.empty()) {
    if (!co_await handOver(c, entry, std::move(body->messages))) {
      co_return co_await answerPlain(c, SessionClosingAnswer());
    }
    co_return co_await answerEmpty(c, http::status::accepted);
  }

  const std::shared_ptr<EventStream> stream = entry->OpenResponseStream(body->requestIds, c->wake);
  std::string head =
      streamHead(*c, body->initializing ? std::string_view(entry->SessionId()) : std::string_view());
  // A session that closes during the hand-over leaves the stream answered
  // with its head alone.
  co_await handOver(c, entry, std::move(body->messages));
  const bool keep = co_await writeStream(c, entry, stream, std::move(head));
  entry->Detach(stream);
  co_return keep;
}

awaitable<bool> serveGet(ConnectionPtr c, std::shared_ptr<SessionEntry> entry) {
  auto [attach, stream] = entry->AttachStandalone(c->wake);
  if (attach == SessionEntry::Attach::Busy) co_return co_await answerPlain(c, StreamConflictAnswer());
  if (!stream) {
    // Closed since the lookup: an event stream that ends at once.
    stream = std::make_shared<EventStream>(c->wake, true);
  }
  const bool keep = co_await writeStream(c, entry, stream, streamHead(*c, {}));
  entry->Detach(stream);
  co_return keep;
}

awaitable<bool> serveDelete(ConnectionPtr c, std::shared_ptr<SessionEntry> entry) {
  entry->Close();
  // The session is Closed once its running handlers are done; their replies
  // are discarded.
  while (!entry->ClosedOrNotify(c->wake)) co_await c->wake->AsyncWait(useTuple);
  co_return co_await answerEmpty(c, http::status::no_content);
}

// Serves the request whose head the connection's parser holds; whether the
// connection can go on serving.
awaitable<bool> serveRequest(ConnectionPtr c) {
  const auto& req = c->Request();
  const Route route = RouteTarget(std::string_view(req.target().data(), req.target().size()));
  if (route.kind == Route::Kind::NotFound) co_return co_await answerPlain(c, NotFoundAnswer());
  if (route.kind == Route::Kind::Redirect) co_return co_await answerRedirect(c, route.location);

  if (std::optional<PlainAnswer> refused = CheckOrigin(req, c->local)) {
    co_return co_await answerPlain(c, std::move(*refused));
  }
  const std::string_view sessionId = RequestedSessionId(req);
  std::shared_ptr<SessionEntry> entry = sessionId.empty() ? nullptr : c->endpoint.Table().Find(sessionId);
  std::expected<EndpointPlan, PlainAnswer> plan = PlanEndpoint(req, entry != nullptr);
  if (!plan) co_return co_await answerPlain(c, std::move(plan.error()));
  switch (plan->action) {
    case EndpointPlan::Action::Post:
      co_return co_await servePost(c, std::move(entry), std::move(plan->revision));
    case EndpointPlan::Action::Get:
      co_return co_await serveGet(c, std::move(entry));
    case EndpointPlan::Action::Delete:
      co_return co_await serveDelete(c, std::move(entry));
  }
  co_return false;
}

// ---- connections -----------------------------------------------------------------

// Closes the connection. With linger, first stops sending and drops what the
// client still sends, for a short while, so that the answer it was sent is
// not lost to a reset.
awaitable<void> closeConnection(ConnectionPtr c, bool linger) {
  boost::system::error_code ignored;
  if (linger) {
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(c->socket.get_executor(), LingerTime);
    timer.async_wait([c](boost::system::error_code ec) {
      if (!ec) {
        boost::system::error_code ignore;
        c->socket.cancel(ignore);
      }
    });
    std::array<char, LingerReadBytes> scratch{};
    std::size_t dropped = 0;
    while (dropped < LingerBytes) {
      const auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), useTuple);
      if (ec) break;
      dropped += n;
    }
    timer.cancel();
  }
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

bool isMalformedRequest(const boost::system::error_code& ec) {
  // An end of input before or inside a request head is the client leaving.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

awaitable<void> serveConnection(ConnectionPtr c) {
  bool linger = false;
  for (;;) {
    // An idle connection keeps only a small buffer, whatever came before.
    if (c->buffer.size() == 0 && c->buffer.capacity() > IdleBufferBytes) c->buffer.shrink_to_fit();
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(MaxRequestHeadBytes));
    c->parser->body_limit(boost::none);  // bodies of any size
    const auto [ec, n] = co_await http::async_read_header(c->socket, c->buffer, *c->parser, useTuple);
    if (ec) {
      if (ec == http::error::header_limit || isMalformedRequest(ec)) {
        const std::string_view answer =
            ec == http::error::header_limit ? HeadTooLargeAnswer : MalformedRequestAnswer;
        const auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(answer), useTuple);
        linger = !wec;
      }
      break;
    }
    if (!co_await serveRequest(c)) {
      linger = !c->clientGone && !c->parser->is_done();
      break;
    }
  }
  co_await closeConnection(c, linger);
}

void startConnection(Endpoint& endpoint, tcp::socket socket) {
  auto c = std::make_shared<Connection>(std::move(socket), endpoint);
  const asio::any_io_executor executor = c->socket.get_executor();
  asio::co_spawn(executor, serveConnection(std::move(c)), [](const std::exception_ptr& failure) {
    if (!failure) return;
    // One connection's fault ends that connection alone.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      writeStderr(StampedLine(std::string("http: connection failed: ") + e.what(), std::time(nullptr)));
    } catch (...) {
      writeStderr(StampedLine("http: connection failed", std::time(nullptr)));
    }
  });
}

// The I/O contexts, one per thread: a connection lives on one of them, so
// its wake-ups are run by the thread that serves it and need no strand.
using IoContexts = std::vector<std::unique_ptr<asio::io_context>>;

void stopAll(const IoContexts& contexts) {
  for (const std::unique_ptr<asio::io_context>& ctx : contexts) ctx->stop();
}

awaitable<void> acceptLoop(const IoContexts* contexts, Endpoint* endpoint, tcp::acceptor* acceptor,
                           std::string listenerName, std::optional<Error>* failure) {
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(acceptor->get_executor());
  std::size_t next = 0;  // connections go to the contexts in turn
  for (;;) {
    asio::io_context& home = *(*contexts)[next];
    auto [ec, socket] = co_await acceptor->async_accept(home, useTuple);
    if (!ec) {
      next = (next + 1) % contexts->size();
      pause = std::chrono::milliseconds{0};
      // Each event is flushed as it is written: small writes must not wait
      // for the acknowledgement of the one before.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      startConnection(*endpoint, std::move(socket));
      continue;
    }
    if (ec.category() == boost::system::system_category() && IsTemporaryAcceptError(ec.value())) {
      pause = NextAcceptPause(pause);
      writeStderr(AcceptRetryLine(AcceptError(listenerName, ec.value()), pause, std::time(nullptr)));
      timer.expires_after(pause);
      co_await timer.async_wait(useTuple);
      continue;
    }
    *failure = AcceptError(listenerName, ec.value());
    stopAll(*contexts);
    co_return;
  }
}

// Runs handlers until the context is stopped. A handler that throws costs
// its own work only.
void runIo(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      writeStderr(StampedLine(std::string("http: ") + e.what(), std::time(nullptr)));
    } catch (...) {
      writeStderr(StampedLine("http: handler failed", std::time(nullptr)));
    }
  }
}

}  // namespace

Status ServeHTTP(McpServer& server, std::string_view addr) {
  Result<Listener> listener = Listen(addr);
  if (!listener) return std::unexpected(std::move(listener.error()));

  IoContexts contexts;
  contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& first = *contexts.front();
  Endpoint endpoint(server);
  tcp::acceptor acceptor(first);
  boost::system::error_code ec;
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener->fd, ec);
  if (ec) {
    ::close(listener->fd);
    return std::unexpected(Error("listen tcp " + listener->name + ": " + ec.message()));
  }

  // A thread per core, this one included. Those the system cannot start
  // (its limit on threads or on address space) are done without: the
  // connections go to the contexts that have a thread.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  work.reserve(threads);
  work.push_back(asio::make_work_guard(first));
  std::vector<std::jthread> pool;  // after the contexts: joined before they go
  pool.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    auto ctx = std::make_unique<asio::io_context>(1);
    work.push_back(asio::make_work_guard(*ctx));
    try {
      pool.emplace_back([c = ctx.get()] { runIo(*c); });
    } catch (const std::system_error&) {
      work.pop_back();
      break;
    }
    contexts.push_back(std::move(ctx));
  }

  std::optional<Error> failure;
  asio::co_spawn(first, acceptLoop(&contexts, &endpoint, &acceptor, listener->name, &failure),
                 [&contexts, &failure](const std::exception_ptr& thrown) {
                   if (!thrown) return;
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& e) {
                     failure = Error(std::string("http: accepting failed: ") + e.what());
                   } catch (...) {
                     failure = Error("http: accepting failed");
                   }
                   stopAll(contexts);
                 });
  runIo(first);
  pool.clear();  // joins

  endpoint.CloseAll();
  if (!failure) failure = Error("http: serving stopped");
  return std::unexpected(std::move(*failure));
}

}  // namespace kestrun::mcp
