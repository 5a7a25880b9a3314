/*
 * Accepts TCP connections and runs each as a coroutine on its own strand, first as plain HTTP and,
 * after an upgrade request, as a WebSocket session. The strand stands in for a lock on a session's
 * state: calls from other threads are posted to it, and the read and write loops run on it. What
 * the connections share, such as the session table and the stop flag, is guarded by one mutex. A
 * count of live coroutines lets Stop close everything and then wait until the last one has ended.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/format.h"
#include "common/net/ws.h"
#include "common/plainlog.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint64_t kHttpBodyLimit = uint64_t{8} << 20;
constexpr uint64_t kMessageLimit = uint64_t{64} << 20;
// Set afresh for each request. It covers the wait for the request, and goes on running through
// onHttp and the writing of the response.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// The connection's strand, as the accepted socket carries it.
using Strand = asio::any_io_executor;

}  // namespace

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(asio::io_context& io, ServerHandlers h)
      : io(io), acceptor(asio::make_strand(io)), handlers(std::move(h)) {}

  class Session;

  asio::io_context& io;
  tcp::acceptor acceptor;
  // Read from many strands without a lock, hence const. Handlers of different connections may run
  // at the same time.
  const ServerHandlers handlers;
  uint16_t port = 0;

  std::mutex mu;
  // Guarded by mu.
  uint64_t lastId = 0;
  bool stopping = false;
  int running = 0;  // the accept loop and every connection coroutine
  // Weak, so the table keeps no session alive; the coroutine in serve owns it and erases the entry
  // when it ends.
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions;
  std::condition_variable ended;  // running dropped

  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--running == 0) ended.notify_all();
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket socket);
};

class WsServer::Impl::Session final : public WsSession,
                                      public std::enable_shared_from_this<Session> {
 public:
  Session(uint64_t id, Strand strand, tcp::socket socket)
      : id_(id), strand_(std::move(strand)), ws_(std::move(socket)), resume_(strand_) {
    // A wait on this timer ends only by cancel, which makes it a wake-up signal rather than a
    // clock.
    resume_.expires_at(asio::steady_timer::time_point::max());
  }

  uint64_t Id() const override { return id_; }

  // The limit is checked on the strand, not in the caller, who learns nothing of a refusal. The
  // message being written has already left the queue: with one in flight and 4096 waiting, the
  // next Send drops the line and its own message.
  void Send(MessageType type, std::string data) override {
    asio::post(strand_, [self = shared_from_this(), type, data = std::move(data)]() mutable {
      if (self->closed_) return;
      if (self->queue_.size() >= kSendQueueLimit) {
        self->closeNow();
        return;
      }
      self->queue_.push_back(Message{type, std::move(data)});
      if (self->writing_) return;
      // Set before the loop is spawned, so that a further Send cannot start a second writer; the
      // stream allows one write at a time.
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->writeLoop(), asio::detached);
    });
  }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

  // Takes effect before the next read. A read already under way is not interrupted, so one more
  // message may still reach onMessage.
  void PauseReading(bool paused) override {
    asio::post(strand_, [self = shared_from_this(), paused] {
      self->paused_ = paused;
      if (!paused) self->resume_.cancel();
    });
  }

  // The connection's life: HTTP requests until one asks for an upgrade, then WebSocket messages.
  // Runs on the strand.
  asio::awaitable<void> serve(const ServerHandlers& handlers) {
    auto self = shared_from_this();
    auto& stream = ws_.next_layer();
    // Outlives the single request, since a read may also take in the first bytes of the next one
    // on a kept-alive connection.
    beast::flat_buffer buffer;
    while (!closed_) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kHttpBodyLimit);
      stream.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) break;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        // The WebSocket stream keeps its own timeouts; the TCP stream's timer must be off or it
        // would cut the session.
        stream.expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMessageLimit);
        auto [aec] = co_await ws_.async_accept(req, kTuple);
        // A failed handshake leaves before onOpen, so it gets no onClose either.
        if (aec) break;
        if (handlers.onOpen) handlers.onOpen(self);
        co_await readLoop(handlers);
        if (handlers.onClose) handlers.onClose(self);
        break;
      }
      if (!co_await answerHttp(handlers, req)) break;
    }
    closeNow();
  }

  // Writes onHttp's response; false when the connection is to end.
  asio::awaitable<bool> answerHttp(const ServerHandlers& handlers,
                                   const http::request<http::string_body>& req) {
    HttpRequest in{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) {
      in.header.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    HttpResponse out;
    if (handlers.onHttp) {
      out = handlers.onHttp(in);
    } else {
      out.status = 404;
      out.contentType = "text/plain";
      out.body = "404 page not found\n";
    }
    http::response<http::string_body> res(static_cast<http::status>(out.status), req.version());
    res.set(http::field::content_type, out.contentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(out.body);
    // Sets Content-Length from the body, so this must come after the body is in place.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(ws_.next_layer(), res, kTuple);
    co_return !ec && res.keep_alive();
  }

  asio::awaitable<void> readLoop(const ServerHandlers& handlers) {
    auto self = shared_from_this();
    while (!closed_) {
      // The flags are tested again after each wake, because closeNow cancels the timer too. No
      // wake-up is lost: the flags change only on this strand, which is not given up between the
      // test and the wait.
      while (paused_ && !closed_) {
        resume_.expires_at(asio::steady_timer::time_point::max());
        co_await resume_.async_wait(kTuple);
      }
      if (closed_) break;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (ec) break;
      Message m{ws_.got_text() ? MessageType::kText : MessageType::kBinary,
                beast::buffers_to_string(buffer.data())};
      if (handlers.onMessage) handlers.onMessage(self, std::move(m));
    }
  }

  // Runs on the strand; repeated calls do nothing. Closing the socket makes a pending read or
  // write fail, and the cancel wakes a paused reader, so both loops end. Messages still queued are
  // discarded.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    resume_.cancel();
  }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      // Moved into the coroutine, since the buffer must stay valid during the write while closeNow
      // may clear the queue.
      Message m = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(m.type == MessageType::kText);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(m.data), kTuple);
      if (ec) {
        closeNow();
        break;
      }
    }
    // Nothing suspends between the last look at the queue and this line, so a later Send finds the
    // flag down and starts a new loop.
    writing_ = false;
  }

  const uint64_t id_;
  Strand strand_;
  // Used on the strand only.
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer resume_;  // wakes a paused reader
  std::deque<Message> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool paused_ = false;
};

asio::awaitable<void> WsServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    // A new strand for each connection; the accepted socket is bound to it, and serve reads it
    // back from there.
    auto strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: the listener is still good. Say so and try again a
      // little later, rather than spin or never accept again.
      PlainLogf("ws server: accept error: %s; retrying", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    {
      std::lock_guard lock(mu);
      // Tested and counted under one lock, so no connection coroutine is started once Stop has set
      // the flag.
      if (stopping) break;
      ++running;
    }
    // Counted down in the completion handler, so that it also happens when serve ends with an
    // exception.
    asio::co_spawn(strand, serve(std::move(socket)), [self](std::exception_ptr) { self->leave(); });
  }
  leave();
}

asio::awaitable<void> WsServer::Impl::serve(tcp::socket socket) {
  auto self = shared_from_this();
  if (handlers.admit && !handlers.admit()) {
    beast::error_code ec;
    socket.close(ec);
    co_return;
  }
  Strand strand(socket.get_executor());
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    // Stop may have run since the accept, and its list would lack this session. Past this test the
    // session is entered under the same lock, so a later Stop finds it.
    if (stopping) co_return;
    session = std::make_shared<Session>(++lastId, strand, std::move(socket));
    sessions[session->Id()] = session;
  }
  co_await session->serve(handlers);
  std::lock_guard lock(mu);
  sessions.erase(session->Id());
}

Result<std::unique_ptr<WsServer>> WsServer::Listen(IoThreads& io, std::string_view host,
                                                   uint16_t port, ServerHandlers handlers) {
  auto impl = std::make_shared<Impl>(io.Context(), std::move(handlers));
  beast::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail(Sprintf("listen: bad address %q: %s", host, ec.message()));
  tcp::endpoint ep(address, port);
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
  impl->port = a.local_endpoint().port();
  // Counted before the loop is spawned, so that an immediate Stop waits for it.
  impl->enter();
  asio::co_spawn(impl->acceptor.get_executor(), impl->acceptLoop(), asio::detached);
  return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

WsServer::~WsServer() {
  Stop();
}

uint16_t WsServer::Port() const {
  return impl_->port;
}

// The first call collects the live sessions and closes them; a later one finds the flag set and
// just waits. It blocks, so a handler calling it would wait for its own coroutine.
void WsServer::Stop() {
  std::vector<std::shared_ptr<Impl::Session>> live;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->stopping = true;
      for (auto& [id, weak] : impl_->sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
  }
  // Closed on the acceptor's own strand, where the accept loop uses it. The pending accept then
  // fails, and the loop sees the flag and ends.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& s : live) s->Close();
  live.clear();
  std::unique_lock lock(impl_->mu);
  impl_->ended.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace common::net
