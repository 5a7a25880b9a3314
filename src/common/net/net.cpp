/*
 * Runs one io_context on a set of threads and maps the Asio and Beast codes of that work onto a
 * few named errors. The context keeps running while idle, so work can be posted at any time until
 * the destructor ends it. ErrorFrom and IsIpAddress hold no state.
 */
#include "common/net/net.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <thread>
#include <vector>

namespace common::net {

const Error kTimeout = Error::Named("i/o timeout");
const Error kClosed = Error::Named("use of closed network connection");
const Error kEOF = Error::Named("EOF");

struct IoThreads::Impl {
  boost::asio::io_context context;
  // Keeps run() from returning while the context has nothing to do; it is built from the context,
  // so it must be declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> threads;
};

IoThreads::IoThreads(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    impl_->threads.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

IoThreads::~IoThreads() {
  // stop() makes run() return without waiting for queued handlers, and the joins must finish
  // before the context is destroyed. A thread cannot join itself, so the destructor must not run
  // on one of these threads.
  impl_->work.reset();
  impl_->context.stop();
  for (auto& t : impl_->threads) t.join();
}

boost::asio::io_context& IoThreads::Context() {
  return impl_->context;
}

Error ErrorFrom(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  if (ec == asio::error::eof || ec == ws::error::closed ||
      ec == asio::ssl::error::stream_truncated) {
    return kEOF;
  }
  // A pending operation that a close cancels gives operation_aborted; one started on an already
  // closed socket gives bad_descriptor.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kClosed;
  return Error(ec.message());
}

bool IsIpAddress(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace common::net
