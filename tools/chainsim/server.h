#pragma once
// chainsim's server: a stand-in for the chain server's WebSocket JSON interface
// on a loopback port, for tests, benchmarks and trying the node.
//
// Each text frame is one JSON request {"id":N,"command":C,...}. A reply is
//   {"id":N,"status":"success","type":"response","result":{...}}
// or
//   {"id":N,"status":"error","type":"response","error":TOKEN,"error_code":INT,
//    "error_message":TEXT,"request":{...}}
// Stream messages (no id) go to the connections subscribed to their stream
// only.
//
// Every received frame is recorded verbatim with its connection number (1, 2,
// ... in the order connections were accepted) and time, in memory and, when
// asked, as one JSON line per frame in a file:
// {"conn":1,"data":"...","time":"2026-12-14T13:00:00.000000001Z","type":"text"}.
//
// Faults are rules matched against each request as it arrives (by command, by
// the request's number counted over the server's life from 1, or both); each
// rule applies a number of times.
//
// Thread safety: every operation may be called from any thread; command
// handlers run on the requesting connection's strand.

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/net/ws.h"

namespace chainsim {

// One received frame.
struct Frame {
  uint64_t conn = 0;
  int64_t unixNanos = 0;
  common::net::MessageType type = common::net::MessageType::kText;
  std::string data;

  // The frame log's line for it, without the newline.
  std::string JSONLine() const;
};

// An error reply's fields.
struct CommandError {
  std::string token;    // "error", e.g. "lgrNotFound"
  int code = 0;         // "error_code"
  std::string message;  // "error_message"
};

// A command's outcome: its result object, or an error reply.
using Outcome = std::variant<boost::json::object, CommandError>;

// Context of one request, for handlers that act on the connection (subscribe).
struct RequestContext {
  uint64_t conn = 0;
  const boost::json::object& request;
};

using Handler = std::function<Outcome(const RequestContext& ctx)>;

struct Fault {
  enum class Action {
    kWithhold,    // no reply at all
    kDelay,       // reply after `delay`
    kHold,        // keep the reply until the next reply on the connection has been
                  // sent
    kDuplicate,   // reply twice
    kUnknownId,   // reply with an id no request had (the request's id + 1000000)
    kDropBefore,  // drop the connection instead of replying
    kDropAfter,   // reply, then drop the connection
    kText,        // send `text` as a text frame instead of the reply
    kBinary,      // send `text` as a binary frame instead of the reply
    kError,       // answer with the error `error` instead of the result
    kStopPings,   // reply, then stop reading the connection: pings and requests
                  // go unanswered
  };

  Action action = Action::kWithhold;
  std::string command;  // "" matches any command
  uint64_t nth = 0;     // 0 matches any request; k only the server's k-th request
  uint32_t ledger = 0;  // 0 matches any request; m only requests whose "ledger_index" is m
  // "" matches any request; else only requests whose "ledger_hash" or
  // "transaction" is this hash (letter case ignored).
  std::string hash;
  int times = 1;  // requests it applies to; -1 every one
  std::chrono::nanoseconds delay{0};
  std::string text;
  CommandError error;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;     // 0 picks a free port
  std::string frameLog;  // file for the frame log's JSON lines; "" keeps it in
                         // memory only
  int threads = 2;
  // The clock of timed refusals (RefuseFor); null: the steady clock. Tests set
  // their own.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The error reply of a malformed or unknown request.
CommandError UnknownCommand();

class Server {
 public:
  static common::Result<std::unique_ptr<Server>> Start(Options options);
  // Stops: every connection is dropped.
  ~Server();

  uint16_t Port() const;
  // "ws://127.0.0.1:PORT/"
  std::string Url() const;

  // Adds or replaces the handler of a command.
  void Handle(std::string command, Handler handler);
  // Runs the handler of the request's "command" as for a request without a
  // connection (the HTTP JSON-RPC endpoint); faults do not apply. An unknown
  // command gives UnknownCommand().
  Outcome Dispatch(const boost::json::object& request);
  // Answers HTTP POSTs to `path`: the handler's text with status 200, or
  // {"error":TEXT} with 400. Other requests get 404.
  void HandleHttp(std::string path,
                  std::function<common::Result<std::string>(std::string_view body)> handler);

  // Faults.
  void AddFault(Fault fault);
  void ClearFaults();
  // While refusing, each new TCP connection is closed before anything is read.
  // Refuse(false) also ends a timed refusal.
  void Refuse(bool refuse);
  // Refuses new connections until `duration` has passed on the server's clock.
  void RefuseFor(std::chrono::nanoseconds duration);
  // Whether a new connection would be refused now.
  bool Refusing() const;
  // Drops every connection now.
  void DropAll();
  // Sends a frame as it is to every connection.
  void SendAll(common::net::MessageType type, std::string text);

  // Sends a stream message to every connection subscribed to `stream`.
  void Publish(const std::string& stream, const boost::json::object& message);
  // Subscribes or unsubscribes a connection (the subscribe and unsubscribe
  // handlers use these).
  void Subscribe(uint64_t conn, const std::string& stream);
  void Unsubscribe(uint64_t conn, const std::string& stream);

  // The frame log so far.
  std::vector<Frame> Frames() const;
  // Waits until the frame log holds at least `n` frames for which `match` holds
  // (all frames when absent) and returns those; returns what there is once
  // `timeout` has passed.
  std::vector<Frame> WaitFrames(size_t n, std::function<bool(const Frame&)> match = nullptr,
                                std::chrono::nanoseconds timeout = std::chrono::seconds(60)) const;
  // Connections open now.
  size_t Connections() const;
  // Waits until `n` connections have been opened over the server's life; false
  // on time-out.
  bool WaitOpened(uint64_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace chainsim
