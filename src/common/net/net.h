#pragma once
// The network layer's shared pieces: an io_context with its threads, and the conversion of
// Asio/Beast error codes into Error values.
//
// Network code runs as coroutines on an io_context that a small pool of threads runs. The types
// of this directory keep Boost.Asio and Beast inside their .cpp files; a caller that needs the
// context itself (a timer of its own) includes <boost/asio/io_context.hpp> in its .cpp.
//
// Thread safety: IoThreads may be used from any thread; it must outlive every object it serves.

#include <memory>
#include <string_view>

#include "common/error.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace common::net {

// Outcomes that callers tell apart; compare with Is().
extern const Error kTimeout;  // "i/o timeout": a deadline passed before the operation finished
extern const Error kClosed;   // "use of closed network connection": closed by our side
extern const Error kEOF;      // "EOF": the peer closed the line (TCP end or a close frame)

// An io_context that `threads` threads run from construction until destruction, which stops the
// context and joins them.
class IoThreads {
 public:
  explicit IoThreads(int threads = 1);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& Context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The error code as an Error: kEOF for an orderly end, kClosed for an operation aborted by our
// own close, otherwise the code's message ("Connection refused").
Error ErrorFrom(const boost::system::error_code& ec);

// Whether `host` is an IPv4 or IPv6 address rather than a name. The TLS server name extension
// carries names only, so a client sends it only for a name.
bool IsIpAddress(std::string_view host);

}  // namespace common::net
