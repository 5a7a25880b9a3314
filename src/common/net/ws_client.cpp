#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include "common/format.h"
#include "common/net/ws.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The TCP line under a client's WebSocket stream: a plain stream whose (unlimited) rate policy
// also carries how long the line may stay open once the closing handshake has begun.
struct CloseLimit : beast::unlimited_rate_policy {
  Clock::duration limit = std::chrono::seconds(2);
};
using Line = beast::basic_stream<tcp, asio::any_io_executor, CloseLimit>;

// After a close frame has gone out, whether the peer's answer to ours or ours to the peer's or to
// a frame the protocol forbids, the WebSocket layer tears the line down: it reads until the peer
// ends the TCP connection. A peer that never does would hold the reader there for good, and the
// owner would never learn that the line is gone. Past the line's close limit the teardown closes
// the line itself and counts as done, so the read ends with the close's own outcome. `start`
// begins the usual teardown with the handler it is given. Runs on the line's strand.
template <class Stream, class Handler, class Start>
void limitedTeardown(Stream& stream, Handler&& handler, Start start) {
  Line& line = beast::get_lowest_layer(stream);
  auto timer = std::make_shared<asio::steady_timer>(line.get_executor(), line.rate_policy().limit);
  auto cut = std::make_shared<bool>(false);
  timer->async_wait([&line, cut](beast::error_code ec) {
    if (ec) return;  // cancelled: the teardown ended first, and the line may be gone
    *cut = true;
    line.socket().close(ec);
  });
  auto executor = asio::get_associated_executor(handler, line.get_executor());
  start(asio::bind_executor(executor, [timer, cut, handler = std::forward<Handler>(handler)](
                                          beast::error_code ec) mutable {
    timer->cancel();
    if (*cut) ec = {};
    std::move(handler)(ec);
  }));
}

// Found by argument-dependent lookup through CloseLimit, and more specialised than the WebSocket
// layer's own teardowns, which they run under the limit.
template <class Handler>
void async_teardown(beast::role_type role, Line& line, Handler&& handler) {
  limitedTeardown(line, std::forward<Handler>(handler), [&](auto done) {
    websocket::async_teardown(role, line.socket(), std::move(done));
  });
}
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<Line>& stream, Handler&& handler) {
  limitedTeardown(stream, std::forward<Handler>(handler),
                  [&](auto done) { beast::async_teardown(role, stream, std::move(done)); });
}

using PlainStream = websocket::stream<Line>;
using TlsStream = websocket::stream<ssl::stream<Line>>;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Whether the request header offered the subprotocol `chosen` (a token of a
// "Sec-WebSocket-Protocol" field).
bool offeredProtocol(const Header& header, std::string_view chosen) {
  for (const auto& [name, value] : header) {
    if (!beast::iequals(name, "Sec-WebSocket-Protocol")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token == chosen) return true;
    }
  }
  return false;
}

}  // namespace

// The connection state; coroutines hold it through a shared pointer, so it outlives every
// operation still on its strand.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  explicit Impl(asio::io_context& io) : strand(asio::make_strand(io)) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<ssl::context> tls;  // for wss; outlives the stream
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> ws;
  std::string local, remote;

  // Guarded by deadlineMu.
  std::mutex deadlineMu;
  Clock::time_point readDeadline{}, writeDeadline{};

  std::mutex writeMu;  // one write at a time: the stream accepts one writer

  Line& lowest() {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws))
      return beast::get_lowest_layer(**p);
    return beast::get_lowest_layer(*std::get<std::unique_ptr<TlsStream>>(ws));
  }

  Clock::time_point deadlineOf(bool reading) {
    std::lock_guard lock(deadlineMu);
    return reading ? readDeadline : writeDeadline;
  }

  // Closes the line once the deadline passes, unless it was moved later (the timer then waits
  // again) or cleared by then. Runs on the strand.
  void armDeadline(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> timedOut,
                   bool reading, Clock::time_point at) {
    timer->expires_at(at);
    timer->async_wait([self = shared_from_this(), timer, timedOut, reading](beast::error_code ec) {
      if (ec) return;
      auto now = self->deadlineOf(reading);
      if (now == Clock::time_point{}) return;
      if (now > Clock::now()) {
        self->armDeadline(timer, timedOut, reading, now);
        return;
      }
      *timedOut = true;
      self->lowest().socket().close(ec);
    });
  }

  // Runs `op` on the stream, closing the line when the read (or write) deadline passes first. A
  // deadline moved later while `op` runs extends it; one cleared lets it run without a limit.
  template <typename Op>
  asio::awaitable<std::pair<beast::error_code, bool>> withDeadline(bool reading, Op op) {
    auto self = shared_from_this();
    Clock::time_point deadline = deadlineOf(reading);
    if (deadline != Clock::time_point{} && deadline <= Clock::now()) {
      // Already passed: the operation does not start, and the line is closed as on expiry.
      closeNow();
      co_return std::make_pair(beast::error_code(asio::error::timed_out), true);
    }
    auto timedOut = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(strand);
    if (deadline != Clock::time_point{}) armDeadline(timer, timedOut, reading, deadline);
    beast::error_code ec = co_await op();
    timer->cancel();
    co_return std::make_pair(ec, *timedOut);
  }

  asio::awaitable<Result<Message>> read() {
    beast::flat_buffer buffer;
    bool text = true;
    auto [ec, timedOut] = co_await withDeadline(true, [&]() -> asio::awaitable<beast::error_code> {
      auto run = [&](auto& s) -> asio::awaitable<beast::error_code> {
        auto [e, n] = co_await s.async_read(buffer, kTuple);
        text = s.got_text();
        co_return e;
      };
      if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws)) co_return co_await run(**p);
      co_return co_await run(*std::get<std::unique_ptr<TlsStream>>(ws));
    });
    if (timedOut) co_return Fail(kTimeout);
    if (ec) co_return Fail(ErrorFrom(ec));
    Message m;
    m.type = text ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  asio::awaitable<Status> write(MessageType type, std::string_view data) {
    auto [ec, timedOut] = co_await withDeadline(false, [&]() -> asio::awaitable<beast::error_code> {
      auto run = [&](auto& s) -> asio::awaitable<beast::error_code> {
        s.text(type == MessageType::kText);
        auto [e, n] = co_await s.async_write(asio::buffer(data.data(), data.size()), kTuple);
        co_return e;
      };
      if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws)) co_return co_await run(**p);
      co_return co_await run(*std::get<std::unique_ptr<TlsStream>>(ws));
    });
    if (timedOut) co_return Fail(kTimeout);
    if (ec) co_return Fail(ErrorFrom(ec));
    co_return Ok();
  }

  // A ping (or, when `closing`, a close frame) with an empty payload.
  asio::awaitable<Status> control(bool closing) {
    auto [ec, timedOut] = co_await withDeadline(false, [&]() -> asio::awaitable<beast::error_code> {
      auto run = [&](auto& s) -> asio::awaitable<beast::error_code> {
        if (closing) {
          auto [e] = co_await s.async_close(websocket::close_reason{}, kTuple);
          co_return e;
        }
        auto [e] = co_await s.async_ping(websocket::ping_data{}, kTuple);
        co_return e;
      };
      if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws)) co_return co_await run(**p);
      co_return co_await run(*std::get<std::unique_ptr<TlsStream>>(ws));
    });
    if (timedOut) co_return Fail(kTimeout);
    if (ec) co_return Fail(ErrorFrom(ec));
    co_return Ok();
  }

  asio::awaitable<Status> dial(Url url, DialOptions options, HandshakeResponse* response) {
    auto deadline = Clock::now() + options.handshakeTimeout;
    bool secure = url.scheme == "wss";
    if (secure) {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      tls->set_default_verify_paths(ec);
      if (!options.caFile.empty()) {
        tls->load_verify_file(options.caFile, ec);
        if (ec) co_return Fail(Sprintf("tls: %s: %s", options.caFile, ec.message()));
      }
      tls->set_verify_mode(ssl::verify_peer);
      tls->set_verify_callback(ssl::host_name_verification(url.host));
      ws = std::make_unique<TlsStream>(strand, *tls);
    } else {
      ws = std::make_unique<PlainStream>(strand);
    }
    lowest().rate_policy().limit =
        std::chrono::duration_cast<Clock::duration>(options.closeTimeout);

    if (!url.PortInRange()) co_return Fail(Sprintf("dial tcp %s: invalid port", url.HostPort()));
    tcp::resolver resolver(strand);
    auto resolving = resolver.async_resolve(url.host, url.PortOrDefault(), kTuple);
    auto [rec, endpoints] = co_await std::move(resolving);
    if (rec) co_return Fail(Sprintf("dial tcp %s: %s", url.HostPort(), rec.message()));

    auto& tcpStream = lowest();
    tcpStream.expires_at(deadline);
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, kTuple);
    if (cec == beast::error::timeout) co_return Fail(kTimeout.Wrap("dial tcp " + url.HostPort()));
    if (cec) co_return Fail(Sprintf("dial tcp %s: %s", url.HostPort(), cec.message()));
    local = endpointText(tcpStream.socket().local_endpoint(cec));
    remote = endpointText(ep);

    if (auto* p = std::get_if<std::unique_ptr<TlsStream>>(&ws)) {
      auto& tlsStream = (*p)->next_layer();
      if (!IsIpAddress(url.host) &&
          !SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str())) {
        co_return Fail("tls: cannot set the server name");
      }
      auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, kTuple);
      if (hec == beast::error::timeout) co_return Fail(kTimeout.Wrap("tls handshake"));
      if (hec) co_return Fail("tls handshake: " + hec.message());
    }
    tcpStream.expires_never();

    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return Fail(kTimeout.Wrap("websocket handshake"));
    auto handshake = [&](auto& s) -> asio::awaitable<Status> {
      websocket::stream_base::timeout t{};
      t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      s.set_option(t);
      s.read_message_max(options.readLimit);
      if (options.onPong) {
        s.control_callback(
            [onPong = options.onPong](websocket::frame_type kind, beast::string_view) {
              if (kind == websocket::frame_type::pong) onPong();
            });
      }
      s.set_option(websocket::stream_base::decorator(
          [header = options.header](websocket::request_type& req) {
            for (const auto& [name, value] : header) req.set(name, value);
          }));
      websocket::response_type res;
      auto [wec] = co_await s.async_handshake(res, url.HostHeader(), url.Target(), kTuple);
      // The handshake marks its response 500 before it reads one: a line that ended, timed out or
      // sent no readable HTTP reply has given no response at all. A reply read whole ends in
      // success or in one of the handshake's own errors.
      const bool replied =
          !wec || wec.category() ==
                      websocket::make_error_code(websocket::error::upgrade_declined).category();
      if (response != nullptr && replied && res.result_int() != 0) {
        response->status = static_cast<int>(res.result_int());
        response->header.clear();
        for (const auto& field : res) {
          response->header.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
      }
      if (wec == beast::error::timeout) co_return Fail(kTimeout.Wrap("websocket handshake"));
      if (wec == websocket::error::upgrade_declined) co_return Fail("websocket: bad handshake");
      if (wec) co_return Fail("websocket handshake: " + wec.message());
      // The server may only pick from what the request offered: this client offers no extension,
      // and a subprotocol only when the caller's header names it. Anything else is a handshake
      // the client must fail, since the server would speak a protocol the client does not.
      auto picked = res.find(beast::http::field::sec_websocket_extensions);
      if (picked != res.end() && !picked->value().empty()) {
        co_return Fail("websocket handshake: the server chose an extension that was not offered");
      }
      picked = res.find(beast::http::field::sec_websocket_protocol);
      if (picked != res.end() && !offeredProtocol(options.header, picked->value())) {
        co_return Fail("websocket handshake: the server chose a subprotocol that was not offered");
      }
      co_return Ok();
    };
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws)) co_return co_await handshake(**p);
    co_return co_await handshake(*std::get<std::unique_ptr<TlsStream>>(ws));
  }

  void closeNow() {
    if (std::holds_alternative<std::monostate>(ws)) return;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  // Runs a coroutine on the strand and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(strand, std::move(op), asio::use_future);
    try {
      return future.get();
    } catch (const std::exception& e) {
      return Fail(Sprintf("websocket: %s", e.what()));
    }
  }
};

Result<std::unique_ptr<WsClient>> WsClient::Dial(IoThreads& io, const Url& url,
                                                 const DialOptions& options,
                                                 HandshakeResponse* response) {
  if (url.scheme != "ws" && url.scheme != "wss") {
    return Fail("websocket: bad scheme " + Quote(url.scheme));
  }
  auto impl = std::make_shared<Impl>(io.Context());
  auto dialed = impl->run(impl->dial(url, options, response));
  if (!dialed) {
    asio::co_spawn(
        impl->strand,
        [impl]() -> asio::awaitable<void> {
          impl->closeNow();
          co_return;
        },
        asio::use_future)
        .wait();
    return Fail(dialed.error());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
  Close();
}

Result<Message> WsClient::Read() {
  return impl_->run(impl_->read());
}

Status WsClient::Write(MessageType type, std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  return impl_->run(impl_->write(type, data));
}

Status WsClient::Ping() {
  std::lock_guard lock(impl_->writeMu);
  return impl_->run(impl_->control(false));
}

Status WsClient::WriteClose() {
  std::lock_guard lock(impl_->writeMu);
  return impl_->run(impl_->control(true));
}

void WsClient::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(impl_->deadlineMu);
  impl_->readDeadline = deadline;
}

void WsClient::SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(impl_->deadlineMu);
  impl_->writeDeadline = deadline;
}

void WsClient::Close() {
  auto impl = impl_;
  asio::co_spawn(
      impl->strand,
      [impl]() -> asio::awaitable<void> {
        impl->closeNow();
        co_return;
      },
      asio::use_future)
      .wait();
}

std::string WsClient::LocalAddr() const {
  return impl_->local;
}
std::string WsClient::RemoteAddr() const {
  return impl_->remote;
}

}  // namespace common::net
