#pragma once
// The node's three servers over its methods: the API server (one HTTP path per method), the RPC
// server (JSON-RPC request objects on one HTTP path) and the WebSocket server (JSON-RPC request
// objects as WebSocket messages, and a test page).
//
// Every server accepts any HTTP method on its routes, matches paths exactly, redirects a path that
// is not in its cleanest form (301) and answers "404 page not found" otherwise. Before any route,
// a request whose "Host" is not an IP literal, the listen address or "localhost" gets 403, so a
// page whose name was rebound to this machine cannot reach the node; on the API and RPC servers
// and for the WebSocket upgrade, an "Origin" other than the "Host" gets 403 too.
//
// Methods run on worker threads of the server, never on its network threads, since a method may
// wait for the chain server. One WebSocket connection writes one whole reply at a time, in the
// order the replies are ready.
//
// Thread safety: Listen, Port and Stop may be called from any thread; the context must stay
// unchanged and alive until Stop returns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "svcmain/methods/methods.h"
#include "syncnode/core/service.h"

namespace svcmain::servers {

enum class Kind { kAPI, kRPC, kWS };

struct Limits {
  // Largest request body and WebSocket message; a larger body gets 413, a larger message closes
  // the connection with code 1009.
  uint64_t bodyLimit = uint64_t{1} << 20;
  // Time for each request to arrive whole, header and body, from the connection's start or the
  // last reply, and for each reply to be written. A late connection is closed within a quarter of
  // this time (at most a second) after it.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(30);
  // Open connections at once; the server accepts again as one ends.
  int maxConnections = 512;
  // Threads kept to run methods; a method that finds them all busy runs on a thread of its own,
  // so one that waits for the chain server never holds up the others.
  int workers = 16;
  // WebSocket messages of one connection whose reply has not been written yet; at this many the
  // server reads no further message of that connection until a reply has gone out, so a client
  // that sends without reading holds neither unbounded tasks nor unbounded replies.
  size_t maxPendingMessages = 64;
};

class Server {
 public:
  // Listens on address:port (a name is resolved and its first address used; port 0 picks one)
  // and serves until Stop.
  static common::Result<std::unique_ptr<Server>> Listen(Kind kind,
                                                        const methods::ServiceContext& context,
                                                        std::string_view address, uint16_t port,
                                                        Limits limits = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Threads made for methods that found every kept worker busy and not yet given back.
  size_t TestOnlyOwnThreads() const;
  // Stops accepting, drops every connection and returns once every request and WebSocket message
  // task has ended.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Start of one server from the parameter record: the "... server enabled on ADDRESS:PORT" line,
// then listening. When listening fails the process ends with the fatal line "api service error: "
// (or "rpc ...", "websocket ...") and the error. The server serves until it is destroyed.
std::unique_ptr<Server> serviceForAPI(const methods::ServiceContext& context,
                                      const syncnode::core::ParamT& params);
std::unique_ptr<Server> serviceForRPC(const methods::ServiceContext& context,
                                      const syncnode::core::ParamT& params);
std::unique_ptr<Server> serviceForWS(const methods::ServiceContext& context,
                                     const syncnode::core::ParamT& params);

}  // namespace svcmain::servers
