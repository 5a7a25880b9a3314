// What a WebSocket peer writes, into the server's and the client's reads, over real loopback
// connections. The first input byte picks the reader:
//   0: the server reads the rest as the frames of a client after a good opening handshake;
//   1: the client reads the rest as the frames of a server after a good handshake response;
//   2: the server reads the rest as the HTTP request that opens a connection.
// The writer then shuts its side of the line and reads to the end.
// Properties: no crash, no sanitizer report, no hang: every reader ends on bad frames and on the
// line's end (the server closes its side, the client's reads end in an error); a message the
// client reads is no longer than its read limit.

#include "common/net/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/format.h"
#include "common/net/net.h"
#include "common/net/url.h"
#include "fuzz/fuzz.h"

namespace {

using common::Bytes;
namespace net = common::net;

enum Reader : uint8_t { kServerFrames, kClientFrames, kServerRequest, kReaders };

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// One frame: FIN and opcode, the length in its shortest form, and the payload, masked with a
// fixed key when `masked` (a client's frames must be).
Bytes frame(uint8_t finOpcode, std::string_view payload, bool masked) {
  Bytes f{finOpcode};
  const uint8_t maskBit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    f.push_back(maskBit | uint8_t(payload.size()));
  } else {
    f.push_back(maskBit | 126);
    f.push_back(uint8_t(payload.size() >> 8));
    f.push_back(uint8_t(payload.size()));
  }
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.insert(f.end(), key, key + 4);
  for (size_t i = 0; i < payload.size(); i++) {
    f.push_back(uint8_t(payload[i]) ^ (masked ? key[i % 4] : 0));
  }
  return f;
}

Bytes frames(Reader reader, std::initializer_list<std::pair<uint8_t, std::string_view>> parts) {
  Bytes out{reader};
  for (const auto& [op, payload] : parts) {
    Bytes f = frame(op, payload, reader == kServerFrames);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  const std::string big(300, 'x');
  for (Reader r : {kServerFrames, kClientFrames}) {
    seeds.push_back(frames(r, {{0x81, R"({"id":1,"command":"ping"})"}}));
    seeds.push_back(frames(r, {{0x82, "\x00\x01\x02"}, {0x89, "ping"}, {0x8a, "pong"}}));
    seeds.push_back(frames(r, {{0x01, "frag"}, {0x89, ""}, {0x00, "men"}, {0x80, "ted"}}));
    seeds.push_back(frames(r, {{0x81, big},
                               {0x88,
                                "\x03\xe8"
                                "bye"}}));
  }
  const char* request =
      "GET /?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody"
      "POST /control HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  Bytes r{kServerRequest};
  r.insert(r.end(), request, request + std::strlen(request));
  seeds.push_back(std::move(r));
  return seeds;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the reader has closed: what is left is not read
    data.remove_prefix(size_t(n));
  }
}

// Reads up to the end of an HTTP head; "" when the line ended first.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    if (recv(fd, &c, 1, 0) != 1) return "";
    head += c;
  }
  return head;
}

void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Server {
  net::IoThreads io{2};
  std::unique_ptr<net::WsServer> ws;

  Server() {
    net::ServerHandlers h;
    h.onMessage = [](const std::shared_ptr<net::WsSession>& s, net::Message m) {
      s->Send(m.type, std::move(m.data));
    };
    h.onHttp = [](const net::HttpRequest& req) {
      return net::HttpResponse{200, "text/plain", req.target};
    };
    auto listening = net::WsServer::Listen(io, "127.0.0.1", 0, std::move(h));
    FUZZ_CHECK(listening.has_value(), "listen: %s", listening.error().Message().c_str());
    ws = std::move(*listening);
  }
};

void intoServer(std::string_view body, bool upgrade) {
  static Server server;
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(server.ws->Port());
  FUZZ_CHECK(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect: %s",
             strerror(errno));
  if (upgrade) {
    writeAll(fd.get(), common::Sprintf("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                                       "Sec-WebSocket-Version: 13\r\n\r\n",
                                       kKey));
    std::string head = readHead(fd.get());
    FUZZ_CHECK(head.starts_with("HTTP/1.1 101"), "the upgrade was refused: %s", head.c_str());
  }
  writeAll(fd.get(), body);
  shutdown(fd.get(), SHUT_WR);
  drain(fd.get());
}

std::string acceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

std::string headerValue(std::string_view head, std::string_view name) {
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return "";
}

void intoClient(std::string_view body) {
  static net::IoThreads io(1);
  static const int listener = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0,
               "listen: %s", strerror(errno));
    return fd;
  }();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);

  std::thread peer([&] {
    Fd fd(accept(listener, nullptr, nullptr));
    if (fd.get() < 0) return;
    std::string head = readHead(fd.get());
    if (!head.empty()) {
      writeAll(fd.get(),
               common::Sprintf("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                               acceptKey(headerValue(head, "Sec-WebSocket-Key"))));
      writeAll(fd.get(), body);
    }
    shutdown(fd.get(), SHUT_WR);
    drain(fd.get());
  });
  auto url = net::ParseUrl(common::Sprintf("ws://127.0.0.1:%d/", ntohs(bound.sin_port)));
  net::DialOptions options;
  options.handshakeTimeout = std::chrono::seconds(30);
  options.readLimit = 1024;
  if (auto client = net::WsClient::Dial(io, *url, options)) {
    for (;;) {
      auto m = (*client)->Read();
      if (!m) break;
      FUZZ_CHECK(m->data.size() <= options.readLimit, "a message of %zu bytes", m->data.size());
    }
  }
  peer.join();
}

void Run(fuzz::Input in) {
  if (in.empty()) return;
  std::string_view body = common::AsText(in.subspan(1));
  switch (in[0] % kReaders) {
    case kServerFrames:
      intoServer(body, true);
      break;
    case kClientFrames:
      intoClient(body);
      break;
    default:
      intoServer(body, false);
      break;
  }
}

}  // namespace

FUZZ_DRIVER(Run, Seeds, 4096);
