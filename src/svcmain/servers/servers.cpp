#include "svcmain/servers/servers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/crypto/base58.h"
#include "common/format.h"
#include "common/json/json.h"
#include "common/net/net.h"
#include "common/plainlog.h"
#include "kronel/kronel.h"
#include "svcmain/methods/reply.h"
#include "svcmain/servers/request.h"

namespace svcmain::servers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using methods::ServiceContext;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kApiPrefix = "/v1/jsonrpc/";
constexpr uint64_t kLingerLimit = uint64_t{16} << 20;  // bytes read after a refusal
// The most a connection's read buffer holds. A body streams through the parser, but a header, a
// chunk's size line with its extensions and a trailer are parsed whole, so without a bound one
// endless chunk extension would grow the buffer until the process runs out of memory.
constexpr size_t kReadBufferLimit = size_t{64} << 10;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a route answers, before it becomes a Beast response.
struct Answer {
  int status = 200;
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string location = "";  // for a redirect
  bool wsRefusal = false;     // a refused upgrade names the protocol version it speaks
};

Answer statusAnswer(http::status status) {
  return Answer{static_cast<int>(status),
                "text/plain; charset=utf-8",
                std::string(http::obsolete_reason(status)) + "\n",
                {}};
}

Answer jsonAnswer(std::string body) {
  return Answer{200, "application/json; charset=UTF-8", std::move(body), {}};
}

// What serve does with a routed request: write the answer, or hand the connection to the
// WebSocket handshake, or first run `work` (a method that may wait) on a worker.
struct Routed {
  Routed(Answer a) : answer(std::move(a)) {}  // NOLINT: every answer is a route's end
  static Routed Upgrade() {
    Routed r(Answer{});
    r.upgrade = true;
    return r;
  }
  static Routed OnWorker(std::function<Answer()> work) {
    Routed r(Answer{});
    r.work = std::move(work);
    return r;
  }

  Answer answer;
  bool upgrade = false;
  std::function<Answer()> work;
};

std::string headerOf(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

// The threads that run methods which may wait. `size` of them are kept; a task that finds every
// one busy gets a thread of its own, which ends with it, so no request waits behind others that
// wait for the chain server. Only when no thread can be made does it queue for a kept one.
class Workers {
 public:
  explicit Workers(size_t size) : size_(size), pool_(size) {}

  template <typename Task>
  void Post(Task task) {
    if (busy_.fetch_add(1) < size_) {
      asio::post(pool_, [this, task = std::move(task)]() mutable {
        task();
        busy_.fetch_sub(1);
      });
      return;
    }
    busy_.fetch_sub(1);
    // Shared, so the task is still here when the thread cannot be made.
    auto shared = std::make_shared<Task>(std::move(task));
    {
      std::lock_guard lock(own_->mu);
      ++own_->running;
    }
    try {
      // Detached, so that its stack is given back as soon as it ends: a kept handle held every
      // ended thread of a burst until some later burst came.
      std::thread([shared, own = own_]() mutable {
        (*shared)();
        // The task's captures go before Join can return; only `own` is touched after that.
        shared.reset();
        own->leave();
      }).detach();
    } catch (const std::system_error&) {
      own_->leave();
      asio::post(pool_, [shared] { (*shared)(); });
    }
  }

  // Waits for every task.
  void Join() {
    pool_.join();
    std::unique_lock lock(own_->mu);
    own_->ended.wait(lock, [&] { return own_->running == 0; });
  }

  size_t TestOnlyOwnThreads() {
    std::lock_guard lock(own_->mu);
    return own_->running;
  }

 private:
  // Shared with the threads, which may still be ending when Join has returned.
  struct Own {
    void leave() {
      std::lock_guard lock(mu);
      if (--running == 0) ended.notify_all();
    }
    std::mutex mu;
    std::condition_variable ended;
    size_t running = 0;  // Guarded by mu: threads whose task has not finished.
  };
  const size_t size_;
  asio::thread_pool pool_;
  std::atomic<size_t> busy_{0};  // tasks handed to the pool and not finished
  const std::shared_ptr<Own> own_ = std::make_shared<Own>();
};

}  // namespace

// One accepted connection: HTTP requests, then, after an upgrade, WebSocket messages. Everything
// but Send and close runs on the connection's strand.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(uint64_t id, tcp::socket socket)
      : id(id), strand(socket.get_executor()), room(strand), ws(std::move(socket)) {}

  // Queues one whole text message; one writer drains the queue in order, so replies never
  // interleave.
  void Send(std::string text) {
    asio::post(strand, [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }

  // Send, on the strand.
  void enqueue(std::string text) {
    if (closed) {
      kronel::Errorln("websocket write:", common::net::kClosed.Message());
      return;
    }
    queue.push_back(std::move(text));
    ++queued;
    if (writing) return;
    writing = true;
    asio::co_spawn(strand, writeLoop(), asio::detached);
  }

  void close() {
    asio::post(strand, [self = shared_from_this()] { self->closeNow(); });
  }

  // The line's deadline: set while the connection waits for a request, header and body, and
  // while it writes a reply, so a client that stalls mid-request or never reads cannot hold its
  // place for ever; a method's own running time and a WebSocket session have none. Checked by the
  // server's sweep (one timer per server rather than one armed and cancelled per request).
  void setDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void clearDeadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }
  bool late(std::chrono::steady_clock::time_point now) const {
    auto deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != kNoDeadline && now.time_since_epoch().count() >= deadline;
  }
  // Closes the connection if it is still late once on its strand.
  void closeIfLate() {
    asio::post(strand, [self = shared_from_this()] {
      if (self->late(std::chrono::steady_clock::now())) self->closeNow();
    });
  }

  void closeNow() {
    if (closed) return;
    closed = true;
    queue.clear();
    room.cancel();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (!queue.empty() && !closed) {
      std::string text = std::move(queue.front());
      queue.pop_front();
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      if (ec) {
        kronel::Errorln("websocket write:", common::net::ErrorFrom(ec).Message());
        closeNow();
        break;
      }
      ++written;
      if (pending > 0) --pending;
      room.cancel();
    }
    writing = false;
  }

  static constexpr std::chrono::steady_clock::rep kNoDeadline =
      std::numeric_limits<std::chrono::steady_clock::rep>::min();

  const uint64_t id;
  asio::any_io_executor strand;
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
  asio::steady_timer room;  // wakes the reader waiting for a reply to go out
  websocket::stream<beast::tcp_stream> ws;
  // Used on the strand only.
  std::deque<std::string> queue;
  uint64_t queued = 0;   // replies ever queued
  uint64_t written = 0;  // replies ever written
  size_t pending = 0;    // messages read whose reply has not been written yet
  bool writing = false;
  bool closed = false;
};

namespace {

void wsSuccessResult(Conn& c, uint64_t id, const json::value& value) {
  c.Send(methods::SuccessText(id, value));
}
void wsErrorResult(Conn& c, uint64_t id, const common::Error& err) {
  c.Send(methods::ErrorText(id, err));
}

}  // namespace

struct Server::Impl {
  Impl(Kind kind, const ServiceContext& context, std::string address, Limits limits)
      : io(std::make_unique<common::net::IoThreads>(2)),
        kind(kind),
        context(context),
        address(std::move(address)),
        limits(limits),
        workers(static_cast<size_t>(std::max(1, limits.workers))),
        acceptor(asio::make_strand(io->Context())),
        slotFree(acceptor.get_executor()),
        sweep(acceptor.get_executor()) {}

  // Destroyed last: every socket and timer below belongs to its context.
  std::unique_ptr<common::net::IoThreads> io;
  const Kind kind;
  const ServiceContext& context;
  const std::string address;
  const Limits limits;
  Workers workers;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  // On the acceptor's strand.
  asio::steady_timer slotFree;  // cancelled when a connection ends
  int active = 0;               // open connections
  asio::steady_timer sweep;     // the lines' deadline check

  std::mutex mu;
  // Guarded by mu.
  bool stopping = false;
  int running = 0;  // the accept loop, every connection and every worker task
  uint64_t lastId = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns;
  std::condition_variable ended;

  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--running == 0) ended.notify_all();
  }
  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  // Runs on the connection's strand: everything but a method that may wait.
  Routed route(const Request& req);
  Routed routeSafely(const Request& req);
  asio::awaitable<void> serveWs(std::shared_ptr<Conn> c, Request req);
  asio::awaitable<void> linger(beast::tcp_stream& stream);
  // Runs `work` on a worker thread and gives its answer back on the caller's strand.
  asio::awaitable<Answer> onWorker(std::function<Answer()> work);

  Answer api(std::string_view method, const Request& req);
  Routed rpc(const Request& req);
  Answer rpcCall(const Request& req, const RpcRequest& request);
  void wsProcessMessage(Conn& c, const json::object& message);
};

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    while (active >= limits.maxConnections && !isStopping()) {
      slotFree.expires_at(asio::steady_timer::time_point::max());
      co_await slotFree.async_wait(kTuple);
    }
    auto strand = asio::make_strand(io->Context());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (isStopping() || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors and the like: say so and try again a little later rather than spin.
      common::PlainLogf("http: accept error: %s; retrying", ec.message());
      slotFree.expires_after(std::chrono::milliseconds(50));
      co_await slotFree.async_wait(kTuple);
      continue;
    }
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      ++running;
      c = std::make_shared<Conn>(++lastId, std::move(socket));
      conns[c->id] = c;
    }
    ++active;
    asio::co_spawn(strand, serve(c), [this, id = c->id](std::exception_ptr) {
      {
        std::lock_guard lock(mu);
        conns.erase(id);
      }
      asio::post(acceptor.get_executor(), [this] {
        --active;
        slotFree.cancel();
        leave();
      });
    });
  }
  leave();
}

// Closes the connections past their deadline. The check runs a few times per deadline (at least
// once a second), so a connection is closed at most that much after its deadline.
asio::awaitable<void> Server::Impl::sweepLoop() {
  using Duration = std::chrono::steady_clock::duration;
  const Duration tick =
      std::clamp<Duration>(std::chrono::duration_cast<Duration>(limits.requestTimeout) / 4,
                           std::chrono::milliseconds(1), std::chrono::seconds(1));
  std::vector<std::shared_ptr<Conn>> late;
  while (!isStopping()) {
    sweep.expires_after(tick);
    co_await sweep.async_wait(kTuple);
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      for (auto& [id, weak] : conns) {
        if (auto c = weak.lock(); c && c->late(now)) late.push_back(std::move(c));
      }
    }
    for (auto& c : late) c->closeIfLate();
    late.clear();
  }
  leave();
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Conn> c) {
  auto& stream = c->ws.next_layer();
  beast::flat_buffer buffer(kReadBufferLimit);
  auto deadline = [this] {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.requestTimeout);
  };
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.bodyLimit);
      c->setDeadline(deadline());
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      Answer refused;
      if (ec == http::error::body_limit) {
        refused = statusAnswer(http::status::payload_too_large);
      } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                 ec == asio::error::operation_aborted || ec == asio::error::eof ||
                 ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        break;
      } else if (ec) {
        common::PlainLogf("http: bad request: %s", ec.message());
        refused = statusAnswer(http::status::bad_request);
      } else if (parser.get().count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
        // Codings that do not end in "chunked" leave the body's length unknown; reading none would
        // take the body for the next request.
        common::PlainLogf("http: bad request: %s", "the transfer codings do not end in chunked");
        refused = statusAnswer(http::status::bad_request);
      } else {
        // An HTTP/1.0 client knows no interim reply and would take it for the answer.
        if (parser.get().version() >= 11 &&
            hasToken(headerOf(parser.get(), http::field::expect), "100-continue") &&
            !parser.is_done()) {
          http::response<http::empty_body> more{http::status::continue_, parser.get().version()};
          auto [wec, wn] = co_await http::async_write(stream, more, kTuple);
          if (wec) break;
        }
        if (!parser.is_done()) {
          // The body mostly came with the header: parse what is buffered first, and read only
          // for the rest (a read that needs no input would still go through the queue).
          beast::error_code bec;
          while (!parser.is_done() && buffer.size() > 0) {
            size_t used = parser.put(buffer.data(), bec);
            buffer.consume(used);
            if (bec || used == 0) break;
          }
          if (bec == http::error::need_more) bec = {};
          if (!bec && !parser.is_done()) {
            auto [rec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
            bec = rec;
          }
          if (bec == http::error::body_limit) {
            refused = statusAnswer(http::status::payload_too_large);
          } else if (bec == http::error::buffer_overflow ||
                     (bec.category() == beast::error_code(http::error::bad_chunk).category() &&
                      bec != http::error::end_of_stream && bec != http::error::partial_message)) {
            // A body whose framing does not parse (a chunk size that is no number, a chunk not
            // followed by its line end, a broken trailer) is refused as a broken header is; the
            // client still hears why.
            common::PlainLogf("http: bad request: %s", bec.message());
            refused = statusAnswer(http::status::bad_request);
          } else if (bec) {
            if (bec != http::error::end_of_stream && bec != asio::error::operation_aborted) {
              common::PlainLogf("http: reading a request body: %s", bec.message());
            }
            break;
          }
        }
      }
      if (refused.status != 200) {
        // What follows the refused request cannot be told apart from its body: the line ends.
        c->setDeadline(deadline());
        Response res(static_cast<http::status>(refused.status), 11);
        res.set(http::field::content_type, refused.contentType);
        res.set(http::field::connection, "close");
        res.body() = refused.body;
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
        if (!wec) co_await linger(stream);
        break;
      }

      Request req = parser.release();
      c->clearDeadline();
      // Transfer codings came with HTTP/1.1: an HTTP/1.0 message that carries one may have passed
      // an agent that did not decode it, so where it ends cannot be trusted. It is answered, and
      // then the line ends, whatever its "Connection" asked.
      if (req.version() < 11 && req.count(http::field::transfer_encoding) != 0) {
        req.keep_alive(false);
      }
      Routed routed = routeSafely(req);
      if (routed.upgrade) {
        co_await serveWs(c, std::move(req));
        break;
      }
      Answer answer;
      if (routed.work) {
        answer = co_await onWorker(std::move(routed.work));
      } else {
        answer = std::move(routed.answer);
      }
      c->setDeadline(deadline());
      if (req.version() == 11 && req.keep_alive() && req.method() != http::verb::head &&
          answer.status >= 200 && answer.status != 204 && answer.status != 304) {
        // The usual case, written at once without building a response message.
        std::string head = KeptResponseHead(
            answer.status, http::obsolete_reason(static_cast<http::status>(answer.status)),
            answer.contentType, answer.location, answer.wsRefusal ? "13" : "", answer.body.size());
        std::array<asio::const_buffer, 2> bytes{asio::buffer(head), asio::buffer(answer.body)};
        auto [wec, wn] = co_await asio::async_write(stream, bytes, kTuple);
        if (wec) {
          if (wec != asio::error::operation_aborted) {
            kronel::Errorln("http write:", common::net::ErrorFrom(wec).Message());
          }
          break;
        }
        continue;
      }
      Response res(static_cast<http::status>(answer.status), req.version());
      res.set(http::field::content_type, answer.contentType);
      if (!answer.location.empty()) res.set(http::field::location, answer.location);
      if (answer.wsRefusal) res.set(http::field::sec_websocket_version, "13");
      res.keep_alive(req.keep_alive());
      res.body() = std::move(answer.body);
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec) {
        if (wec != asio::error::operation_aborted) {
          kronel::Errorln("http write:", common::net::ErrorFrom(wec).Message());
        }
        break;
      }
      if (!res.keep_alive()) break;
    }
  } catch (const std::exception& e) {
    kronel::Errorln("http: connection failed:", e.what());
  }
  c->closeNow();
}

// Ends a line whose client may still be sending (a refused body): our side shuts its sending half
// and reads what comes for a while, since closing with unread bytes would reset the line and could
// destroy the refusal before the client read it.
asio::awaitable<void> Server::Impl::linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.requestTimeout));
  std::vector<char> sink(64 << 10);
  uint64_t drained = 0;
  while (drained < kLingerLimit) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
  stream.expires_never();
}

asio::awaitable<Answer> Server::Impl::onWorker(std::function<Answer()> work) {
  enter();
  struct Leave {
    Impl* self;
    ~Leave() { self->leave(); }
  } leaveAtEnd{this};
  Answer answer;
  // The work and the answer live in this frame, which waits for the handler below.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &work, &answer](auto handler) {
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        workers.Post(
            [&work, &answer, back = std::move(back), handler = std::move(handler)]() mutable {
              try {
                answer = work();
              } catch (const std::exception& e) {
                kronel::Errorln("request failed:", e.what());
                answer = statusAnswer(http::status::internal_server_error);
              }
              asio::post(back, std::move(handler));
            });
      },
      asio::use_awaitable);
  co_return answer;
}

namespace {

// Whether a request target holds a text shaped like a secret, as sent or with its %-escapes
// decoded (a client may escape every letter of a query).
bool targetHoldsSecret(std::string_view target) {
  if (chain::crypto::LooksSecret(target)) return true;
  auto plain = common::net::Unescape(target, true);
  return plain && chain::crypto::LooksSecret(*plain);
}

}  // namespace

Routed Server::Impl::routeSafely(const Request& req) {
  try {
    return route(req);
  } catch (const std::exception& e) {
    kronel::Errorln("request failed:", e.what());
    return statusAnswer(http::status::internal_server_error);
  }
}

Routed Server::Impl::route(const Request& req) {
  // With two hosts, a proxy in front may have checked the other one.
  if (req.count(http::field::host) > 1) return statusAnswer(http::status::bad_request);
  std::string host = headerOf(req, http::field::host);
  if (!HostAllowed(host, address)) return statusAnswer(http::status::forbidden);
  auto origin = req.find(http::field::origin);
  bool sameOrigin =
      SameOrigin(origin != req.end(), origin == req.end() ? "" : origin->value(), host);
  if (kind != Kind::kWS && !sameOrigin) return statusAnswer(http::status::forbidden);

  // A target in absolute form names a host of its own, held to the same check as "Host".
  std::string_view target = req.target();
  std::optional<AbsoluteTarget> absolute = AbsoluteForm(target);
  if (absolute) {
    if (!HostAllowed(absolute->authority, address)) return statusAnswer(http::status::forbidden);
    target = absolute->originForm;
  }
  auto [path, query] = SplitTarget(target);
  if (path.empty() || path[0] != '/') return statusAnswer(http::status::bad_request);
  std::string clean = CleanPath(path);
  if (clean != path) {
    Answer a = statusAnswer(http::status::moved_permanently);
    a.location = clean;
    if (!query.empty()) a.location += "?" + std::string(query);
    return a;
  }
  switch (kind) {
    case Kind::kAPI:
      if (path == "/") {
        // The API server logs every request of a route it has, its home included; a seed in
        // the query stays out of the line, as for the methods.
        std::string_view shown = req.target();
        if (targetHoldsSecret(shown)) shown = SplitTarget(shown).first;
        kronel::Infoln("api", shown);
        return Answer{200, "text/plain; charset=utf-8", "Welcome to Orvane API!"};
      }
      if (path.starts_with(kApiPrefix)) {
        std::string_view name = path.substr(kApiPrefix.size());
        for (std::string_view m : kMethodNames) {
          if (m != name) continue;
          if (NeverWaits(m)) return api(m, req);
          return Routed::OnWorker([this, m, &req] { return api(m, req); });
        }
      }
      break;
    case Kind::kRPC:
      if (path == "/") {
        return Answer{200, "text/plain; charset=utf-8", "Welcome to Orvane JSONRPC!"};
      }
      if (path == "/v1/jsonrpc") return rpc(req);
      break;
    case Kind::kWS:
      if (path == "/") {
        return Answer{200, "text/plain; charset=utf-8", "Welcome to Orvane WS JSONRPC!"};
      }
      if (path == "/test") return Answer{200, "text/html; charset=utf-8", TestPage(host)};
      if (path == "/ws") {
        // The upgrade's refusals, in the order a handshake is checked.
        http::status refusal = http::status::ok;
        std::string why;
        if (!hasToken(headerOf(req, http::field::connection), "upgrade")) {
          refusal = http::status::bad_request;
          why = "the \"Connection\" header has no \"upgrade\" token";
        } else if (!hasToken(headerOf(req, http::field::upgrade), "websocket")) {
          refusal = http::status::bad_request;
          why = "the \"Upgrade\" header has no \"websocket\" token";
        } else if (req.method() != http::verb::get) {
          refusal = http::status::method_not_allowed;
          why = "the request method is not GET";
        } else if (!hasToken(headerOf(req, http::field::sec_websocket_version), "13")) {
          refusal = http::status::bad_request;
          why = "the \"Sec-Websocket-Version\" header does not name version 13";
        } else if (!sameOrigin) {
          refusal = http::status::forbidden;
          why = "the request's origin is not its host";
        } else if (!WebSocketKey(headerOf(req, http::field::sec_websocket_key))) {
          refusal = http::status::bad_request;
          why = "the \"Sec-WebSocket-Key\" header is not 16 bytes in base64";
        }
        if (refusal != http::status::ok) {
          kronel::Infoln("upgrade:", why);
          Answer a = statusAnswer(refusal);
          a.body = std::string(http::obsolete_reason(refusal));
          a.wsRefusal = true;
          return a;
        }
        return Routed::Upgrade();
      }
      break;
  }
  return Answer{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

Answer Server::Impl::api(std::string_view method, const Request& req) {
  // A seed pasted into any method's query (ov_getBalance's in place of an address) is left out too.
  if (HoldsSecret(method) || targetHoldsSecret(req.target())) {
    kronel::Infoln("api", SplitTarget(req.target()).first);
  } else {
    kronel::Infoln("api", std::string_view(req.target()));
  }
  json::array params;
  if (method != "ov_syncing" && method != "ov_blockNumber" && method != "ov_accounts") {
    common::net::HttpRequest in{
        std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    auto read = methods::getParamArray(in);
    if (!read) return jsonAnswer(methods::ErrorText(0, read.error()));
    params = std::move(*read);
  }
  auto reply = context.dispatch(method, methods::Params(params.data(), params.size()));
  if (!reply) return jsonAnswer(methods::ErrorText(0, reply.error()));
  return jsonAnswer(methods::SuccessText(reply->id, reply->value));
}

Routed Server::Impl::rpc(const Request& req) {
  auto object = ParseObject(req.body());
  if (!object) {
    kronel::Error(object.error().Message());
    return jsonAnswer(methods::ErrorText(0, object.error()));
  }
  auto request = ReadRequest(*object, false);
  if (!request) return jsonAnswer(methods::ErrorText(0, request.error()));
  if (NeverWaits(request->method)) return rpcCall(req, *request);
  return Routed::OnWorker(
      [this, &req, request = std::move(*request)] { return rpcCall(req, request); });
}

Answer Server::Impl::rpcCall(const Request& req, const RpcRequest& request) {
  // A seed pasted where an address belongs (ov_getBalance's parameter, the query, the method's
  // name) stays out of the line as well: what holds it is left out, as for the signing methods.
  std::string_view target = req.target();
  if (targetHoldsSecret(target)) target = SplitTarget(target).first;
  const std::string method = chain::crypto::ShownText(request.method);
  const std::string shown = HoldsSecret(request.method) ? "" : ParamsText(request.params);
  if (HoldsSecret(request.method) || chain::crypto::LooksSecret(shown)) {
    kronel::Infoln("rpc", target, method);
  } else {
    kronel::Infoln("rpc", target, method, shown);
  }
  const auto& params = request.params;
  auto value = context.service(request.method, methods::Params(params.data(), params.size()));
  if (!value) return jsonAnswer(methods::ErrorText(request.id, value.error()));
  return jsonAnswer(methods::SuccessText(request.id, *value));
}

void Server::Impl::wsProcessMessage(Conn& c, const json::object& message) {
  auto request = ReadRequest(message, true);
  if (!request) return wsErrorResult(c, 0, request.error());
  const std::string method = chain::crypto::ShownText(request->method);
  const std::string shown = HoldsSecret(request->method) ? "" : ParamsText(request->params);
  if (HoldsSecret(request->method) || chain::crypto::LooksSecret(shown)) {
    kronel::Infoln("ws", method);
  } else {
    kronel::Infoln("ws", method, shown);
  }
  const auto& params = request->params;
  auto value = context.service(request->method, methods::Params(params.data(), params.size()));
  if (!value) return wsErrorResult(c, request->id, value.error());
  wsSuccessResult(c, request->id, *value);
}

asio::awaitable<void> Server::Impl::serveWs(std::shared_ptr<Conn> c, Request req) {
  c->ws.read_message_max(limits.bodyLimit);
  // The WebSocket layer checks a few things of its own (HTTP/1.1, a version of exactly "13") and
  // writes its own refusal; it gets the shape of every other refused upgrade.
  c->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    if (res.result() == http::status::switching_protocols) return;
    res.result(http::status::bad_request);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::sec_websocket_version, "13");
    res.body() = std::string(http::obsolete_reason(http::status::bad_request));
    res.prepare_payload();
  }));
  auto [aec] = co_await c->ws.async_accept(req, kTuple);
  if (aec) {
    kronel::Infoln("upgrade:", common::net::ErrorFrom(aec).Message());
    co_return;
  }
  const size_t maxPending = std::max<size_t>(1, limits.maxPendingMessages);
  for (;;) {
    // Every text message gets one reply: while too many are still owed, read nothing more.
    while (c->pending >= maxPending && !c->closed) {
      c->room.expires_at(asio::steady_timer::time_point::max());
      co_await c->room.async_wait(kTuple);
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
    if (ec) {
      kronel::Errorln("websocket read:", common::net::ErrorFrom(ec).Message());
      break;
    }
    if (!c->ws.got_text()) continue;
    ++c->pending;
    auto parsed = common::json::Parse(beast::buffers_to_string(buffer.data()));
    common::Result<json::object> object =
        !parsed ? common::Result<json::object>(std::unexpected(parsed.error()))
        : parsed->is_object()
            ? common::Result<json::object>(std::move(parsed->get_object()))
            : common::Fail(common::Sprintf("type error: the message is %s, not object",
                                           common::json::KindName(*parsed)));
    if (!object) {
      kronel::Infoln("json:", object.error().Message());
      // Written before the next read, so a close right after the message does not cut it off.
      c->enqueue(methods::ErrorText(0, object.error()));
      const uint64_t mine = c->queued;
      while (c->written < mine && !c->closed) {
        c->room.expires_at(asio::steady_timer::time_point::max());
        co_await c->room.async_wait(kTuple);
      }
      continue;
    }
    // Each message is a task of its own, so reading goes on at once; one whose method never
    // waits runs on the network threads, any other on a worker.
    const json::value* method = object->if_contains("method");
    bool quick = method != nullptr && method->is_string() && NeverWaits(method->get_string());
    enter();
    auto task = [this, c, message = std::move(*object)] {
      try {
        wsProcessMessage(*c, message);
      } catch (const std::exception& e) {
        kronel::Errorln("websocket request failed:", e.what());
        wsErrorResult(*c, 0, common::Error(common::Sprintf("internal error: %s", e.what())));
      }
      leave();
    };
    if (quick) {
      asio::post(io->Context(), std::move(task));
    } else {
      workers.Post(std::move(task));
    }
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

uint16_t Server::Port() const {
  return impl_->port;
}

size_t Server::TestOnlyOwnThreads() const {
  return impl_->workers.TestOnlyOwnThreads();
}

void Server::Stop() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [id, weak] : impl_->conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->slotFree.cancel();
    impl->sweep.cancel();
  });
  for (auto& c : live) c->close();
  live.clear();
  {
    std::unique_lock lock(impl_->mu);
    impl_->ended.wait(lock, [&] { return impl_->running == 0; });
  }
  impl_->workers.Join();
}

common::Result<std::unique_ptr<Server>> Server::Listen(Kind kind, const ServiceContext& context,
                                                       std::string_view address, uint16_t port,
                                                       Limits limits) {
  auto fail = [&](const std::string& why) {
    return common::Fail(common::Sprintf("listen tcp %s:%d: %s", address, port, why));
  };
  // The server's threads and its reactor's descriptors are made here; out of either, the library
  // throws.
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(kind, context, std::string(address), limits);
  } catch (const boost::system::system_error& e) {
    return fail(e.code().message());
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->io->Context());
  auto found = resolver.resolve(std::string(address), std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  if (found.empty()) return fail("no address");
  tcp::endpoint ep = found.begin()->endpoint();
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  impl->port = a.local_endpoint().port();
  impl->enter();
  asio::co_spawn(a.get_executor(), impl->acceptLoop(), asio::detached);
  impl->enter();
  asio::co_spawn(a.get_executor(), impl->sweepLoop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

namespace {

std::unique_ptr<Server> start(Kind kind, std::string_view name, std::string_view enabledLine,
                              const ServiceContext& context, const std::string& address,
                              int64_t port) {
  std::string listen = common::Sprintf("%s:%d", address, port);
  kronel::Info(enabledLine, listen);
  common::Result<std::unique_ptr<Server>> server =
      port < 0 || port > 65535
          ? common::Fail(common::Sprintf("listen tcp %s: invalid port", listen))
          : Server::Listen(kind, context, address, static_cast<uint16_t>(port));
  if (!server) kronel::Fatal(name, " service error: ", server.error().Message());
  return std::move(*server);
}

}  // namespace

std::unique_ptr<Server> serviceForAPI(const ServiceContext& context,
                                      const syncnode::core::ParamT& params) {
  return start(Kind::kAPI, "api", "api server enabled on ", context, params.APIAddress,
               params.APIPort);
}

std::unique_ptr<Server> serviceForRPC(const ServiceContext& context,
                                      const syncnode::core::ParamT& params) {
  return start(Kind::kRPC, "rpc", "rpc server enabled on ", context, params.RPCAddress,
               params.RPCPort);
}

std::unique_ptr<Server> serviceForWS(const ServiceContext& context,
                                     const syncnode::core::ParamT& params) {
  return start(Kind::kWS, "websocket", "websocket server enabled on ", context, params.WSAddress,
               params.WSPort);
}

}  // namespace svcmain::servers
