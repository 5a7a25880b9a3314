#include "common/net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/format.h"

namespace common::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for the largest reply header a parser takes (8 KiB) and a chunk line or trailer beside it.
constexpr size_t kReadBufferLimit = 16 << 10;

// The reason phrase as the status line carried it: a response's reason() stands in the standard
// phrase for a missing one, which would report a cause the server never gave.
struct SentReason : http::fields {
  static std::string_view Of(const http::fields& f) { return (f.*&SentReason::get_reason_impl)(); }
};

Result<HttpReply> replyOf(http::response_parser<http::string_body>& parser) {
  auto& res = parser.get();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(SentReason::Of(res));
  out.body = std::move(res.body());
  return out;
}

template <typename Stream>
asio::awaitable<Result<HttpReply>> exchange(Stream& stream, const Url& url,
                                            std::string_view contentType, std::string body,
                                            const PostOptions& options,
                                            std::chrono::steady_clock::time_point deadline) {
  http::request<http::string_body> req(http::verb::post, url.Target(), 11);
  req.set(http::field::host, url.HostHeader());
  req.set(http::field::content_type, contentType);
  req.set(http::field::connection, "close");
  req.body() = std::move(body);
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, req, kTuple);
  if (wec == beast::error::timeout) co_return Fail(kTimeout.Wrap("write"));
  if (wec) co_return Fail("write: " + wec.message());

  // A chunk's size line with its extensions and the trailer are read whole before they are
  // parsed, and neither the header nor the body limit covers them: the buffer's own bound keeps a
  // reply from growing them without end (and a trailer field past the largest a header field may
  // hold would throw out of the parser).
  beast::flat_buffer buffer(kReadBufferLimit);
  // A server may send interim replies (1xx) before the final one, asked for or not: they are
  // skipped. 101 ends the exchange like any final reply.
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(options.bodyLimit);
    // The stream's own deadline ends a read that waits; one whose bytes keep coming finishes each
    // step before the deadline's handler runs, so the reply is read a step at a time and the
    // deadline is also checked between steps.
    while (!parser.is_done()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return Fail(kTimeout.Wrap("read"));
      auto [rec, read] = co_await http::async_read_some(stream, buffer, parser, kTuple);
      if (rec == beast::error::timeout) co_return Fail(kTimeout.Wrap("read"));
      if (rec) co_return Fail("read: " + rec.message());
    }
    unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return replyOf(parser);
  }
}

asio::awaitable<Result<HttpReply>> post(asio::io_context& io, Url url, std::string contentType,
                                        std::string body, PostOptions options) {
  if (!url.PortInRange()) co_return Fail(Sprintf("dial tcp %s: invalid port", url.HostPort()));
  auto strand = asio::make_strand(io);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.PortOrDefault(), kTuple);
  if (rec) co_return Fail(Sprintf("dial tcp %s: %s", url.HostPort(), rec.message()));

  beast::tcp_stream tcpStream(strand);
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  tcpStream.expires_at(deadline);
  auto [cec, ep] = co_await tcpStream.async_connect(endpoints, kTuple);
  if (cec == beast::error::timeout) co_return Fail(kTimeout.Wrap("dial tcp " + url.HostPort()));
  if (cec) co_return Fail(Sprintf("dial tcp %s: %s", url.HostPort(), cec.message()));

  if (url.scheme != "https") {
    auto reply = co_await exchange(tcpStream, url, contentType, std::move(body), options, deadline);
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
  }
  ssl::context tls(ssl::context::tls_client);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (!options.caFile.empty()) {
    tls.load_verify_file(options.caFile, ec);
    if (ec) co_return Fail(Sprintf("tls: %s: %s", options.caFile, ec.message()));
  }
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), tls);
  if (!IsIpAddress(url.host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Fail("tls: cannot set the server name");
  }
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec == beast::error::timeout) co_return Fail(kTimeout.Wrap("tls handshake"));
  if (hec) co_return Fail("tls handshake: " + hec.message());
  co_return co_await exchange(stream, url, contentType, std::move(body), options, deadline);
}

}  // namespace

std::string HttpReply::StatusText() const {
  return Sprintf("%d %s", status, reason);
}

Result<HttpReply> Post(IoThreads& io, const Url& url, std::string_view contentType,
                       std::string body, const PostOptions& options) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Fail("http: unsupported protocol scheme " + Quote(url.scheme));
  }
  auto future = asio::co_spawn(
      io.Context(), post(io.Context(), url, std::string(contentType), std::move(body), options),
      asio::use_future);
  try {
    return future.get();
  } catch (const std::exception& e) {
    return Fail(Sprintf("http: %s", e.what()));
  }
}

}  // namespace common::net
