/*
 * Runs a WebSocket server that answers JSON commands through registered handlers and bends the
 * replies by fault rules. A text frame is recorded, parsed, counted and matched against the rules;
 * then the handler runs and the reply goes out, late, twice, altered or not at all, as the rule
 * says. HTTP POSTs go to handlers of their own, found by path. Connections, rules, handlers and
 * frames are shared by the network threads and the callers of Server under one mutex in Impl. It
 * is released before a handler runs or a session is sent to or closed, because handlers call back
 * into Server.
 */
#include "chainsim/server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <utility>

#include "common/format.h"
#include "common/json/json.h"

namespace chainsim {

using common::net::MessageType;
using common::net::WsSession;
using Clock = std::chrono::steady_clock;

namespace {

// Splits the nanoseconds into whole seconds and a nine-digit rest: 1,000,000,001 gives
// 1970-01-01T00:00:01.000000001Z. gmtime_r fills the local tm, so threads do not share a buffer as
// they would with gmtime. tm counts years from 1900 and months from 0.
std::string timeText(int64_t unixNanos) {
  std::time_t secs = static_cast<std::time_t>(unixNanos / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                         static_cast<int>(unixNanos % 1'000'000'000));
}

// A value that fails to marshal becomes an empty text, so callers do not see the failure.
std::string marshal(const boost::json::value& v) {
  auto text = common::json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

std::string Frame::JSONLine() const {
  boost::json::object line;
  line["conn"] = conn;
  line["time"] = timeText(unixNanos);
  line["type"] = type == MessageType::kText ? "text" : "binary";
  line["data"] = data;
  return marshal(line);
}

CommandError UnknownCommand() {
  return {"unknownCmd", 32, "Unknown method."};
}

// Holds the state and the network callbacks behind Server. Members are destroyed in reverse order,
// so server goes before io, which it was started on. mu is not recursive: code that holds it must
// not call a method that locks it again.
struct Server::Impl {
  explicit Impl(Options o) : options(std::move(o)), io(options.threads) {}

  void onOpen(const std::shared_ptr<WsSession>& s);
  void onClose(const std::shared_ptr<WsSession>& s);
  void onMessage(const std::shared_ptr<WsSession>& s, common::net::Message m);
  void record(uint64_t conn, const common::net::Message& m);
  std::optional<Fault> matchFault(const std::string& command, uint64_t nth,
                                  const boost::json::object& request);
  // Admission, RefuseFor and Refusing call this with mu held, so a clock given in Options must not
  // call back into the server.
  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }
  void sendReply(const std::shared_ptr<WsSession>& s, std::string reply);
  std::string replyText(const boost::json::object& request, const Outcome& outcome,
                        std::optional<uint64_t> idOverride);

  const Options options;
  common::net::IoThreads io;
  std::unique_ptr<common::net::WsServer> server;
  FILE* frameLog = nullptr;

  mutable std::mutex mu;
  // Guarded by mu.
  std::unordered_map<std::string, Handler> handlers;
  std::unordered_map<std::string, std::function<common::Result<std::string>(std::string_view)>>
      httpHandlers;
  std::vector<Fault> faults;
  bool refuse = false;
  // A deadline that has passed may stay here; it then no longer counts as refusing.
  std::optional<Clock::time_point> refuseUntil;
  // Counts parsed requests over all connections and is what Fault::nth is compared with.
  uint64_t requests = 0;
  uint64_t opened = 0;
  // Weak, so the table does not keep a session alive; users call lock() and skip those that are
  // gone.
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions;
  // Names are kept in a set, so a connection that subscribes twice still gets a stream message
  // once.
  std::map<uint64_t, std::set<std::string>> streams;
  std::map<uint64_t, std::vector<std::string>> held;  // replies kept until the next reply
  std::vector<Frame> frames;
  mutable std::condition_variable changed;  // frames or opened grew
};

void Server::Impl::onOpen(const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(mu);
  sessions[s->Id()] = s;
  ++opened;
  changed.notify_all();
}

// Replies still held for the connection are dropped unsent, along with its subscriptions.
void Server::Impl::onClose(const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(mu);
  sessions.erase(s->Id());
  streams.erase(s->Id());
  held.erase(s->Id());
}

void Server::Impl::record(uint64_t conn, const common::net::Message& m) {
  // The time is taken before the lock, so frames of two connections can stand in the log slightly
  // out of time order.
  Frame f{conn,
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count(),
          m.type, m.data};
  std::lock_guard lock(mu);
  if (frameLog != nullptr) {
    // Written under mu so that lines of different connections do not mix, and before f is moved
    // into frames below. The flush lets another process read the line at once.
    std::string line = f.JSONLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), frameLog);
    std::fflush(frameLog);
  }
  frames.push_back(std::move(f));
  changed.notify_all();
}

namespace {

// The request names ledger m: its "ledger_index" is m, as a number or a decimal
// text.
bool namesLedger(const boost::json::object& request, uint32_t m) {
  auto* index = request.if_contains("ledger_index");
  if (index == nullptr) return false;
  // The text must be the plain decimal form: for m = 5, "5" matches but "05" does not. Nor does
  // "validated", even when the latest ledger is 5.
  if (index->is_string()) return index->as_string() == std::to_string(m);
  auto n = common::json::ToUint64(*index);
  return n && *n == m;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool namesHash(const boost::json::object& request, std::string_view hash) {
  for (std::string_view key : {"ledger_hash", "transaction"}) {
    auto* v = request.if_contains(key);
    if (v != nullptr && v->is_string() && equalFold(v->as_string(), hash)) return true;
  }
  return false;
}

}  // namespace

// Tries the rules in the order they were added and uses the first whose filters all match. Given a
// "withhold" and then a "delay" for "ledger", each with times 1, the first such request is
// withheld and the second delayed. A used-up rule stays in the list with times 0 and is passed
// over; -1 is not lowered. The rule is returned as a copy because ClearFaults may empty the list
// once mu is released.
std::optional<Fault> Server::Impl::matchFault(const std::string& command, uint64_t nth,
                                              const boost::json::object& request) {
  std::lock_guard lock(mu);
  for (auto& f : faults) {
    if (f.times == 0) continue;
    if (!f.command.empty() && f.command != command) continue;
    if (f.nth != 0 && f.nth != nth) continue;
    if (f.ledger != 0 && !namesLedger(request, f.ledger)) continue;
    if (!f.hash.empty() && !namesHash(request, f.hash)) continue;
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

std::string Server::Impl::replyText(const boost::json::object& request, const Outcome& outcome,
                                    std::optional<uint64_t> idOverride) {
  boost::json::object reply;
  // The request's id is echoed with the JSON type it came with, and the reply has none if the
  // request had none.
  if (idOverride) {
    reply["id"] = *idOverride;
  } else if (auto* id = request.if_contains("id")) {
    reply["id"] = *id;
  }
  reply["type"] = "response";
  if (auto* result = std::get_if<boost::json::object>(&outcome)) {
    reply["status"] = "success";
    reply["result"] = *result;
  } else {
    const auto& err = std::get<CommandError>(outcome);
    reply["status"] = "error";
    reply["error"] = err.token;
    reply["error_code"] = err.code;
    reply["error_message"] = err.message;
    reply["request"] = request;
  }
  return marshal(reply);
}

// Sends the reply first and then whatever was held for the connection: if request 1 was held, the
// client sees reply 2 and then reply 1. The held replies are taken out under mu, so two calls
// cannot both release them, and are sent after it is unlocked.
void Server::Impl::sendReply(const std::shared_ptr<WsSession>& s, std::string reply) {
  s->Send(MessageType::kText, std::move(reply));
  std::vector<std::string> release;
  {
    std::lock_guard lock(mu);
    if (auto it = held.find(s->Id()); it != held.end()) {
      release = std::move(it->second);
      held.erase(it);
    }
  }
  for (auto& r : release) s->Send(MessageType::kText, std::move(r));
}

void Server::Impl::onMessage(const std::shared_ptr<WsSession>& s, common::net::Message m) {
  // Recorded before any check, so binary and malformed frames show up in Frames too. A binary
  // frame gets no further than this.
  record(s->Id(), m);
  if (m.type != MessageType::kText) return;

  auto parsed = common::json::Parse(m.data);
  // A malformed request is not counted in requests and meets no fault. Its reply has no id and
  // goes out by Send instead of sendReply, so it does not release held replies.
  if (!parsed || !parsed->is_object()) {
    boost::json::object bad;
    bad["error"] = "invalidParams";
    bad["error_code"] = 31;
    bad["error_message"] = "Unable to parse request.";
    bad["status"] = "error";
    bad["type"] = "response";
    s->Send(MessageType::kText, marshal(bad));
    return;
  }
  const auto& request = parsed->as_object();
  // A missing or non-text "command" leaves this empty. Such a request is still counted and can
  // match a rule without a command.
  std::string command;
  if (auto* c = request.if_contains("command"); c != nullptr && c->is_string()) {
    command = std::string(c->as_string());
  }
  uint64_t nth;
  Handler handler;
  {
    std::lock_guard lock(mu);
    nth = ++requests;
    // The handler is copied so that it can run without mu; the subscribe handler needs that lock
    // itself.
    if (auto it = handlers.find(command); it != handlers.end()) handler = it->second;
  }
  auto fault = matchFault(command, nth, request);
  using A = Fault::Action;
  // This and the withheld case return before the handler runs, so the command has no effect: a
  // withheld "submit" does not reach the chain.
  if (fault && fault->action == A::kDropBefore) {
    s->Close();
    return;
  }
  if (fault && fault->action == A::kWithhold) return;

  Outcome outcome = UnknownCommand();
  // An "error" fault skips the handler as well. With "text" and "binary" the handler does run, and
  // only its reply is thrown away.
  if (fault && fault->action == A::kError) {
    outcome = fault->error;
  } else if (handler) {
    outcome = handler(RequestContext{s->Id(), request});
  }
  std::optional<uint64_t> idOverride;
  if (fault && fault->action == A::kUnknownId) {
    // An id that is absent or not an unsigned number counts as 0: id 7 gives 1000007, no id gives
    // 1000000.
    idOverride = common::json::ToUint64(request.contains("id") ? request.at("id") : 0).value_or(0) +
                 1'000'000;
  }
  std::string reply = replyText(request, outcome, idOverride);
  if (!fault) {
    sendReply(s, std::move(reply));
    return;
  }
  switch (fault->action) {
    case A::kDelay: {
      // The wait's own callback holds the timer, which keeps it alive until it fires. A plain
      // local timer would be destroyed at the end of this case, and that cancels the wait.
      auto timer = std::make_shared<boost::asio::steady_timer>(io.Context(), fault->delay);
      timer->async_wait([this, timer, s, reply = std::move(reply)](auto ec) mutable {
        if (!ec) sendReply(s, std::move(reply));
      });
      break;
    }
    case A::kHold: {
      std::lock_guard lock(mu);
      // Kept until sendReply next runs for this connection. Stream messages and the frames of
      // "text" and "binary" faults go out by Send and do not release it.
      held[s->Id()].push_back(std::move(reply));
      break;
    }
    case A::kDuplicate:
      // Replies held earlier go out between the two copies, because the first call releases them.
      sendReply(s, reply);
      sendReply(s, std::move(reply));
      break;
    case A::kDropAfter:
      sendReply(s, std::move(reply));
      s->Close();
      break;
    case A::kText:
      s->Send(MessageType::kText, fault->text);
      break;
    case A::kBinary:
      s->Send(MessageType::kBinary, fault->text);
      break;
    case A::kStopPings:
      sendReply(s, std::move(reply));
      // Requests that arrive after this are not read, so they are not recorded or counted either.
      s->PauseReading(true);
      break;
    // "error" and "unknown_id" end up here, their change being already in the reply text.
    default:
      sendReply(s, std::move(reply));
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

common::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->options.frameLog.empty()) {
    // Opened for appending, so lines of earlier runs are kept.
    impl->frameLog = std::fopen(impl->options.frameLog.c_str(), "a");
    if (impl->frameLog == nullptr) {
      return common::Fail(common::Sprintf("frame log %s: cannot open", impl->options.frameLog));
    }
  }
  // The callbacks keep this pointer. It stays valid when impl is moved into the Server below,
  // since the move hands over the pointer and leaves the object where it is.
  Impl* p = impl.get();
  common::net::ServerHandlers h;
  // The same test as Refusing, made for a new connection; those already open are not affected by a
  // refusal.
  h.admit = [p] {
    std::lock_guard lock(p->mu);
    return !p->refuse && !(p->refuseUntil && p->now() < *p->refuseUntil);
  };
  h.onOpen = [p](const std::shared_ptr<WsSession>& s) { p->onOpen(s); };
  h.onClose = [p](const std::shared_ptr<WsSession>& s) { p->onClose(s); };
  h.onMessage = [p](const std::shared_ptr<WsSession>& s, common::net::Message m) {
    p->onMessage(s, std::move(m));
  };
  h.onHttp = [p](const common::net::HttpRequest& req) {
    std::function<common::Result<std::string>(std::string_view)> handler;
    {
      std::lock_guard lock(p->mu);
      // The whole target is compared, so a path followed by a query finds no handler. The handler
      // is copied and run without mu because the control handler calls methods that lock it.
      if (auto it = p->httpHandlers.find(req.target); it != p->httpHandlers.end()) {
        handler = it->second;
      }
    }
    if (!handler || req.method != "POST") {
      return common::net::HttpResponse{404, "text/plain", "404 page not found\n"};
    }
    auto answer = handler(req.body);
    if (!answer) {
      return common::net::HttpResponse{
          400, "application/json",
          marshal(boost::json::object{{"error", answer.error().Message()}})};
    }
    return common::net::HttpResponse{200, "application/json", *answer};
  };
  auto server = common::net::WsServer::Listen(impl->io, impl->options.host, impl->options.port, h);
  if (!server) return common::Fail(server.error());
  impl->server = std::move(*server);

  std::unique_ptr<Server> out(new Server(std::move(impl)));
  Server* srv = out.get();
  // These are defaults: a later Handle with the same name replaces them, as Simulator does with
  // "subscribe".
  out->Handle("ping", [](const RequestContext&) -> Outcome { return boost::json::object{}; });
  out->Handle("subscribe", [srv](const RequestContext& ctx) -> Outcome {
    if (auto* s = ctx.request.if_contains("streams"); s != nullptr && s->is_array()) {
      for (const auto& name : s->as_array()) {
        if (!name.is_string()) return CommandError{"malformedStream", 39, "Stream malformed."};
        srv->Subscribe(ctx.conn, std::string(name.as_string()));
      }
    }
    return boost::json::object{};
  });
  out->Handle("unsubscribe", [srv](const RequestContext& ctx) -> Outcome {
    if (auto* s = ctx.request.if_contains("streams"); s != nullptr && s->is_array()) {
      for (const auto& name : s->as_array()) {
        if (name.is_string()) srv->Unsubscribe(ctx.conn, std::string(name.as_string()));
      }
    }
    return boost::json::object{};
  });
  return out;
}

Server::~Server() {
  // Stopping comes first, since record may still write to frameLog while connections are served.
  impl_->server->Stop();
  if (impl_->frameLog != nullptr) std::fclose(impl_->frameLog);
}

uint16_t Server::Port() const {
  return impl_->server->Port();
}

std::string Server::Url() const {
  return common::Sprintf("ws://127.0.0.1:%d/", Port());
}

void Server::Handle(std::string command, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(command)] = std::move(handler);
}

void Server::HandleHttp(std::string path,
                        std::function<common::Result<std::string>(std::string_view)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->httpHandlers[std::move(path)] = std::move(handler);
}

void Server::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::Refuse(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
  // Either value clears the deadline, so Refuse(true) turns a timed refusal into an open-ended
  // one.
  impl_->refuseUntil.reset();
}

void Server::RefuseFor(std::chrono::nanoseconds duration) {
  std::lock_guard lock(impl_->mu);
  // The refuse flag is left alone: after Refuse(true), new connections stay refused past this
  // deadline. A second call replaces the deadline, even by an earlier one.
  impl_->refuseUntil = impl_->now() + duration;
}

bool Server::Refusing() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refuse || (impl_->refuseUntil && impl_->now() < *impl_->refuseUntil);
}

Outcome Server::Dispatch(const boost::json::object& request) {
  Handler handler;
  {
    std::lock_guard lock(impl_->mu);
    auto* c = request.if_contains("command");
    if (c != nullptr && c->is_string()) {
      if (auto it = impl_->handlers.find(std::string(c->as_string()));
          it != impl_->handlers.end()) {
        handler = it->second;
      }
    }
  }
  if (!handler) return UnknownCommand();
  // Connection numbers start at 1, so 0 has no session. A "subscribe" sent this way is stored
  // under 0, and Publish finds nobody to send to.
  return handler(RequestContext{0, request});
}

void Server::DropAll() {
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard lock(impl_->mu);
    // Sessions are collected under mu and closed after it is released, because onClose takes mu
    // and erases from this map.
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Close();
}

void Server::SendAll(MessageType type, std::string text) {
  std::vector<std::shared_ptr<WsSession>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Send(type, text);
}

// Collects the subscribers under mu, then marshals the message once and sends the same text to
// each. The shared pointers keep a session valid if it closes in between.
void Server::Publish(const std::string& stream, const boost::json::object& message) {
  std::vector<std::shared_ptr<WsSession>> subscribers;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, names] : impl_->streams) {
      if (!names.contains(stream)) continue;
      if (auto it = impl_->sessions.find(id); it != impl_->sessions.end()) {
        if (auto s = it->second.lock()) subscribers.push_back(std::move(s));
      }
    }
  }
  std::string text = marshal(message);
  for (auto& s : subscribers) s->Send(MessageType::kText, text);
}

void Server::Subscribe(uint64_t conn, const std::string& stream) {
  std::lock_guard lock(impl_->mu);
  impl_->streams[conn].insert(stream);
}

void Server::Unsubscribe(uint64_t conn, const std::string& stream) {
  std::lock_guard lock(impl_->mu);
  impl_->streams[conn].erase(stream);
}

std::vector<Frame> Server::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<Frame> Server::WaitFrames(size_t n, std::function<bool(const Frame&)> match,
                                      std::chrono::nanoseconds timeout) const {
  std::vector<Frame> found;
  std::unique_lock lock(impl_->mu);
  // The test runs with mu held, so match must not call a Server method that locks. It starts again
  // from the first frame each time, hence the clear, without which frames would be counted twice.
  // On time-out it runs once more, so found holds all matches so far, fewer than n. With n = 0 the
  // call returns at once with what matches now.
  impl_->changed.wait_for(lock, timeout, [&] {
    found.clear();
    for (const auto& f : impl_->frames) {
      if (!match || match(f)) found.push_back(f);
    }
    return found.size() >= n;
  });
  return found;
}

size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

bool Server::WaitOpened(uint64_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // opened is not lowered on close, so a connection that has come and gone still counts.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->opened >= n; });
}

}  // namespace chainsim
