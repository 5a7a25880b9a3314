#pragma once
// WebSocket (RFC 6455) client and server over the io_context of an IoThreads.
//
// WsClient is a blocking client connection: Dial, then Read and Write from the caller's own
// threads, which wait while a coroutine runs the operation on the connection's strand. One
// reader and one writer may work at the same time; further writers wait their turn. Never call
// its operations from a thread of the IoThreads that serves it: they wait for that thread.
//
// WsServer accepts connections on a loopback or any other address, one coroutine per connection
// on its own strand. A connection whose first request asks for a WebSocket upgrade becomes a
// WsSession; any other HTTP request goes to the onHttp handler. Pushes (Send) post to the
// session's strand into a bounded queue that one writer drains in order.
//
// Pings are answered with pongs by both sides while they read. Each HTTP request read has a size
// limit and a time limit; each WebSocket message a size limit.
//
// Thread safety: every operation of WsClient, WsSession and WsServer may be called from any
// thread outside the serving IoThreads; WsSession::Send and Close also from its handlers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/net/net.h"
#include "common/net/url.h"

namespace common::net {

// WebSocket message types, numbered as the protocol's opcodes.
enum class MessageType : int { kText = 1, kBinary = 2 };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

using Header = std::vector<std::pair<std::string, std::string>>;

// The server's answer to an opening handshake.
struct HandshakeResponse {
  int status = 0;
  Header header;
};

struct DialOptions {
  Header header;  // added to the opening handshake request
  // Limit of the TCP connection, the TLS handshake and the opening handshake together.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(2);
  // Once a close frame has gone out (ours, or our answer to the server's), the time the server
  // has to end the TCP connection, as it should first; then the client ends it.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(2);
  // For wss: PEM trust anchors used beside the system's. The peer's certificate is always
  // verified, host name included; a wss address is never spoken to in the clear.
  std::string caFile;
  uint64_t readLimit = uint64_t{64} << 20;  // largest message Read accepts
  // Called on the connection's strand for each pong that arrives while a Read runs. It must not
  // wait: it may set deadlines, nothing more.
  std::function<void()> onPong;
};

class WsClient {
 public:
  // Connects to a ws:// or wss:// address. `response`, when given, receives the handshake
  // response whenever one arrived, also on a refused upgrade.
  static Result<std::unique_ptr<WsClient>> Dial(IoThreads& io, const Url& url,
                                                const DialOptions& options,
                                                HandshakeResponse* response = nullptr);
  ~WsClient();

  // The next data message; control frames are handled on the way. kEOF when the peer closed.
  Result<Message> Read();
  Status Write(MessageType type, std::string_view data);
  // A ping frame with an empty payload, in turn with the writes.
  Status Ping();
  // A close frame with an empty payload, in turn with the writes; it waits for the peer's close
  // frame within the write deadline. A Read under way ends with kClosed.
  Status WriteClose();
  // A deadline for the reads or writes that follow and for those under way (moving it while one
  // runs moves that one's limit); a passed deadline ends the operation with kTimeout and closes
  // the line. A default time_point means none.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline);
  // Closes the line at once (no close frame); operations under way end with kClosed. Idempotent.
  void Close();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One accepted WebSocket connection.
class WsSession {
 public:
  virtual ~WsSession() = default;
  // 1 for the server's first connection, then 2, 3, ...
  virtual uint64_t Id() const = 0;
  // Queues a message; messages are written in the order queued. A session whose queue holds
  // kSendQueueLimit messages is closed, since its peer does not read.
  virtual void Send(MessageType type, std::string data) = 0;
  // Drops the line at once, without a close frame.
  virtual void Close() = 0;
  // While paused the session reads nothing, so it answers neither requests nor pings.
  virtual void PauseReading(bool paused) = 0;

  static constexpr size_t kSendQueueLimit = 4096;
};

struct HttpRequest {
  std::string method;
  std::string target;
  Header header;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// Every handler runs on the connection's strand; handlers of one session never overlap.
struct ServerHandlers {
  // Called for each accepted TCP connection; false closes it before anything is read.
  std::function<bool()> admit;
  std::function<void(const std::shared_ptr<WsSession>&)> onOpen;
  std::function<void(const std::shared_ptr<WsSession>&, Message)> onMessage;
  std::function<void(const std::shared_ptr<WsSession>&)> onClose;
  // Absent: every plain HTTP request gets 404.
  std::function<HttpResponse(const HttpRequest&)> onHttp;
};

class WsServer {
 public:
  // Listens on host:port (port 0 picks a free port).
  static Result<std::unique_ptr<WsServer>> Listen(IoThreads& io, std::string_view host,
                                                  uint16_t port, ServerHandlers handlers);
  // Stops, as Stop does.
  ~WsServer();

  uint16_t Port() const;
  // Stops accepting, drops every connection and returns once their coroutines have ended.
  void Stop();

  struct Impl;

 private:
  explicit WsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::net
