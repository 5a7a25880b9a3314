#pragma once
// A blocking HTTP/1.1 client for one request at a time: POST a body and read the reply.
//
// http:// and https:// addresses; https verifies the server's certificate and host name (and
// sends the name for SNI) and is never spoken to in the clear. One time limit covers the
// connection, the TLS handshake, the request and the whole reply; a reply body larger than the
// limit is an error. The connection is closed after each request.
//
// Thread safety: Post may be called from any thread outside the serving IoThreads, by several
// callers at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/net.h"
#include "common/net/url.h"

namespace common::net {

struct HttpReply {
  int status = 0;      // 200, 500, ...
  std::string reason;  // "OK", "Internal Server Error", ...; "" when the status line has none
  std::string body;

  // The status line's code and reason: "500 Internal Server Error".
  std::string StatusText() const;
};

struct PostOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  uint64_t bodyLimit = uint64_t{64} << 20;
  std::string caFile;  // for https: PEM trust anchors beside the system's
};

// Posts `body` with the content type to the address; any final status comes back as a reply
// (interim 1xx replies before it are skipped). Errors are those of connecting
// ("dial tcp HOST:PORT: ..."), of TLS, of writing and of reading the reply.
Result<HttpReply> Post(IoThreads& io, const Url& url, std::string_view contentType,
                       std::string body, const PostOptions& options = {});

}  // namespace common::net
