#pragma once
// RecConn: a WebSocket client connection that dials again by itself whenever the line is lost.
//
// Its owner (a WebSocket provider) sets the settings, calls Dial once, and then reads and writes
// through it. Dial starts a connect run in a task of its own, which dials until a connection is
// up, waiting between attempts as Backoff computes (min RecIntvlMin, max RecIntvlMax, factor
// RecIntvlFactor, jitter on; each run starts again at attempt 0). After each successful connection
// the run hands the number of earlier successful connections (0, 1, 2, ...) to the owner's
// Connected queue, when there is one, and waits until the owner has taken it.
//
// A read or write that fails on the line closes it and starts a new connect run; the caller gets
// the line's error. A read or write while not connected fails with ErrNotConnected and changes
// nothing. Close marks the record not connected and starts nothing.
//
// Unless NonVerbose, each failed dial writes two info lines (the error; "Dial: NAME connection
// will try again in", the wait, "seconds.") and a success one ("Dial: NAME connection was
// successfully established with URL"). A bad address ends the process at Dial with a fatal line:
// "Dial: Url cannot be empty", "Url:" and the parse error, "Url: websocket URIs must start with
// ws or wss scheme", "Url: user name and password are not allowed in websocket URIs".
//
// Thread safety: one reader and any number of writers (writes are serialised) may work at the
// same time; every other operation may be called from any thread. The settings are written
// before Dial and only read afterwards.

#include <atomic>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/error.h"
#include "common/net/ws.h"

namespace tethra {

extern const common::Error ErrNotConnected;  // "websocket: not connected"

using common::net::MessageType;

class RecConn {
 public:
  RecConn();
  // Ends a connect run under way and closes the line.
  ~RecConn();
  RecConn(const RecConn&) = delete;
  RecConn& operator=(const RecConn&) = delete;

  // Settings, written before Dial. Zero values take their defaults at Dial.
  std::string Name;                              // label in log lines
  std::chrono::nanoseconds RecIntvlMin{0};       // shortest wait between dials; 0: 2 s
  std::chrono::nanoseconds RecIntvlMax{0};       // longest wait between dials; 0: 30 s
  double RecIntvlFactor = 0;                     // growth of the wait per attempt; 0: 1.5
  std::chrono::nanoseconds HandshakeTimeout{0};  // limit of each opening handshake; 0: 2 s
  bool NonVerbose = false;                       // true silences the connect run's lines
  // Told the count of earlier successful connections after each success; capacity 0 hands it
  // over directly.
  std::shared_ptr<common::Chan<int64_t>> Connected;
  std::string CAFile;  // wss: trust anchors beside the system's (PEM); "" for none

  // Checks the address (a bad one ends the process), fills in the defaults, starts a connect run
  // and returns once connected or after HandshakeTimeout, whichever comes first.
  void Dial(std::string_view url, common::net::Header header = {});

  common::Result<common::net::Message> ReadMessage();
  common::Status WriteMessage(MessageType type, std::string_view data);
  // The value's compact JSON text as one text message.
  common::Status WriteJSON(const boost::json::value& value);

  bool IsConnected() const;
  // Waits until the record is connected; false when `stop`, `deadline` or Shutdown ended the wait
  // first.
  bool WaitConnected(std::stop_token stop, std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max()) const;
  // Closes the current line, if any, and marks the record not connected. A connect run under way
  // goes on.
  void Close();
  // Gives the current line up as a failed read or write does: closes it and starts a connect
  // run. For an owner that has heard nothing on a line that should have answered (a peer that
  // keeps the line open but no longer reads it). Nothing happens while not connected.
  void Redial();
  // Ends the record for good, for an owner that is closing: as Close, and the connect runs stop
  // (a dial under way ends as it will, and a line it makes is closed at once); nothing connects
  // or redials afterwards. Dial and WaitConnected stop waiting.
  void Shutdown();

  // The handshake response and the error of the latest dial attempt.
  std::optional<common::net::HandshakeResponse> GetHTTPResponse() const;
  std::optional<common::Error> GetDialError() const;

  // Forwarded to the current connection; ErrNotConnected without one.
  common::Status SetReadDeadline(std::chrono::steady_clock::time_point deadline);
  common::Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline);
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  using Conn = std::shared_ptr<common::net::WsClient>;

  Conn current() const;
  // `failed` broke: unless it was already replaced or closed, close it and start a connect run.
  void closeAndRecconect(const Conn& failed);
  void startConnect();
  void connect(std::stop_token stop);
  void sleep(std::stop_token stop, std::chrono::nanoseconds d);

  // One thread runs the line's coroutines; connect runs and callers wait on it from outside.
  common::net::IoThreads io_{1};

  mutable std::mutex mu_;
  // Guarded by mu_.
  common::net::Url url_;
  std::string urlText_;
  common::net::Header reqHeader_;
  std::optional<common::net::HandshakeResponse> httpResp_;
  std::optional<common::Error> dialErr_;
  bool isConnected_ = false;
  Conn conn_;
  bool connecting_ = false;  // a connect run is dialing; no second one starts
  bool shut_ = false;        // Shutdown has run: no connection and no connect run any more
  // Every connect run not yet joined. A run that has connected may still be handing its count
  // to Connected while a newer one dials, so runs are joined only once they have ended.
  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Run> runs_;
  int64_t connectedCount_ = 0;
  mutable std::condition_variable_any changed_;  // isConnected_, connecting_ or shut_ changed
};

}  // namespace tethra
