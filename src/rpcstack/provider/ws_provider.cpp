#include "rpcstack/provider/ws_provider.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <utility>

#include "common/format.h"
#include "rpcstack/rpc/jsonrpc.h"

namespace rpcstack::provider {

const common::Error kRequestTimeout = common::Error::Named("request timed out");
const common::Error kProviderClosed = common::Error::Named("provider closed");

namespace {

using Clock = std::chrono::steady_clock;

void call(const Callback& callback, std::shared_ptr<rpc::Response> response,
          std::optional<common::Error> err) {
  // A callback's exception must not end the task that runs it, nor the process.
  try {
    callback(std::move(response), std::move(err));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "provider: callback failed: %s\n", e.what());
  }
}

}  // namespace

// The tasks that run filters' callbacks: their replies concurrently on the pool, stream messages
// one after another on a strand of it, in the order they came. (A filter's callback may wait,
// e.g. on a full queue, which must not hold the read task.)
struct WSProvider::Dispatch {
  boost::asio::thread_pool pool{4};
  boost::asio::strand<boost::asio::thread_pool::executor_type> stream{pool.get_executor()};
};

WSProvider::WSProvider(std::string name, std::string url, std::shared_ptr<rpc::RPC> rpc)
    : name_(std::move(name)),
      url_(std::move(url)),
      rpc_(rpc ? std::move(rpc) : std::make_shared<rpc::JSONRPC>()),
      connected_(std::make_shared<common::Chan<int64_t>>(0)),
      dispatch_(std::make_unique<Dispatch>()) {
  conn_.Name = name_;
  conn_.Connected = connected_;
}

WSProvider::~WSProvider() {
  (void)Close();
}

void WSProvider::Start() {
  {
    std::lock_guard lock(lifeMu_);
    if (started_ || closed_) return;
    started_ = true;
  }
  conn_.Dial(url_);
  std::lock_guard lock(lifeMu_);
  if (closed_) return;
  tasks_.emplace_back([this](std::stop_token stop) { reconnectTask(stop); });
  tasks_.emplace_back([this](std::stop_token stop) { readTask(stop); });
  tasks_.emplace_back([this](std::stop_token stop) { timerTask(stop); });
}

common::Status WSProvider::Close() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(lifeMu_);
    if (closed_) return common::Ok();
    closed_ = true;
    tasks = std::move(tasks_);
  }
  closing_.request_stop();
  for (auto& t : tasks) t.request_stop();
  // Ends a read under way and the redialling: a line made after this would hold the read task.
  conn_.Shutdown();
  tasks.clear();  // joins
  dispatch_->pool.join();
  return common::Ok();
}

void WSProvider::Send(std::shared_ptr<rpc::Request> request, Callback callback,
                      std::chrono::nanoseconds timeout, Clock::time_point writeBy) {
  // A request is written only while the line is up; one that is down holds the caller until the
  // reconnection (whose resend happens after it), Close, or `writeBy`.
  bool up = conn_.WaitConnected(closing_.get_token(), writeBy);
  if (closing_.stop_requested()) {
    call(callback, nullptr, kProviderClosed);
    return;
  }
  if (!up) {
    call(callback, nullptr, kRequestTimeout);
    return;
  }
  uint64_t id = request->ID();
  // Registered before the write: the reply may come before the write call returns, and a
  // reconnection after this point resends it.
  enroll(Command{request, std::move(callback), timeout});
  if (writeHook_) writeHook_(id, false);
  // A failed write leaves the command registered: the line is down, and the resend after the
  // reconnection (which snapshots the commands only once the new line is up) delivers it.
  if (auto written = write(request->String()); !written) {
    print(common::Sprintln("Unable to write:", written.error()));
  } else if (writeHook_) {
    writeHook_(id, true);
  }
}

void WSProvider::TestOnlySetOutput(std::function<void(std::string_view)> output) {
  std::lock_guard lock(outputMu_);
  output_ = std::move(output);
}

void WSProvider::print(std::string_view line) {
  std::lock_guard lock(outputMu_);
  if (output_) {
    output_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

common::Status WSProvider::write(const std::string& text) {
  std::lock_guard lock(writeMu_);
  return conn_.WriteMessage(tethra::MessageType::kText, text);
}

// Enters a command in requestMap (and a filter in requestList) and arms its time-out.
void WSProvider::enroll(Command cmd) {
  uint64_t id = cmd.request->ID();
  if (cmd.request->IsFilter()) {
    std::unique_lock lock(listLock_);
    requestList_.push_back(cmd);
  }
  std::unique_lock lock(mapLock_);
  Pending& p = requestMap_[id];
  bool timed = cmd.timeout > std::chrono::nanoseconds(0);
  if (p.timed || timed) {
    std::lock_guard timerLock(timerMu_);
    // The same request sent again while it waits: its new time-out replaces the old one.
    if (p.timed) deadlines_.erase(p.deadline);
    p.timed = timed;
    if (timed) {
      p.deadline = deadlines_.emplace(Clock::now() + cmd.timeout, id);
      // Only a deadline before the timer task's own wake-up needs it earlier. The usual request
      // (one at a time: its predecessor's deadline, which the task still sleeps towards, came
      // before this one) wakes nobody.
      if (p.deadline->first < timerWakeAt_) {
        timerWakeAt_ = Clock::time_point::min();
        timerChanged_.notify_all();
      }
    }
  }
  p.cmd = std::move(cmd);
}

std::optional<Command> WSProvider::take(uint64_t id) {
  // Found and removed in one step, so two copies of a reply (or a reply and the time-out) cannot
  // both reach the callback.
  std::unique_lock lock(mapLock_);
  auto it = requestMap_.find(id);
  if (it == requestMap_.end()) return std::nullopt;
  if (it->second.timed) {
    std::lock_guard timerLock(timerMu_);
    deadlines_.erase(it->second.deadline);
  }
  std::optional<Command> cmd(std::move(it->second.cmd));
  requestMap_.erase(it);
  return cmd;
}

void WSProvider::readTask(std::stop_token stop) {
  for (;;) {
    if (!conn_.WaitConnected(stop)) return;
    auto m = conn_.ReadMessage();
    if (stop.stop_requested()) return;
    if (!m) {
      // A read that failed on the line has closed it and started a redial.
      print(common::Sprintln("Unable to read", m.error()));
      continue;
    }
    lastHeard_.store(Clock::now());
    if (m->type != tethra::MessageType::kText) {
      print(common::Sprintln("other message", static_cast<int>(m->type), m->data));
      continue;
    }
    std::shared_ptr<rpc::Response> response = rpc_->NewResponse(m->data);
    if (response->ID() == 0) {
      boost::asio::post(dispatch_->stream, [this, response] { stream(response); });
    } else {
      reply(std::move(response));
    }
  }
}

void WSProvider::reply(std::shared_ptr<rpc::Response> response) {
  uint64_t id = response->ID();
  std::optional<Command> cmd = take(id);
  if (!cmd) {
    print(common::Sprintf("error: can't find the callback for id = %d\n", id));
    return;
  }
  if (cmd->request->IsFilter()) {
    boost::asio::post(dispatch_->pool,
                      [callback = std::move(cmd->callback), response = std::move(response)] {
                        call(callback, response, std::nullopt);
                      });
    return;
  }
  // The answer's own callback, on this task: one hand-over less per round trip.
  call(cmd->callback, std::move(response), std::nullopt);
}

void WSProvider::stream(const std::shared_ptr<rpc::Response>& response) {
  std::vector<Command> filters;
  {
    std::shared_lock lock(listLock_);
    filters = requestList_;
  }
  for (const auto& f : filters) {
    if (f.request->IsFilter()) call(f.callback, response, std::nullopt);
  }
}

void WSProvider::reconnectTask(std::stop_token stop) {
  for (;;) {
    if (!conn_.WaitConnected(stop)) return;
    auto count = connected_->Take(stop);
    if (!count) return;
    lastHeard_.store(Clock::now());
    if (*count < 1) continue;
    print(common::Sprintln("websocket reconnected:", *count, " times"));
    resend();
  }
}

void WSProvider::resend() {
  std::vector<Command> pending, filters;
  {
    std::shared_lock lock(mapLock_);
    for (const auto& [id, p] : requestMap_) pending.push_back(p.cmd);
  }
  {
    std::shared_lock lock(listLock_);
    for (const auto& f : requestList_) {
      if (f.request->IsFilter()) filters.push_back(f);
    }
  }
  auto isListed = [&](const Command& cmd) {
    for (const auto& f : filters) {
      if (f.request == cmd.request) return true;
    }
    return false;
  };
  for (const auto& cmd : pending) {
    // A filter still waiting for its first reply goes out once, with the filters below.
    if (isListed(cmd)) continue;
    if (auto written = write(cmd.request->String()); !written) {
      print(common::Sprintln("Unable to rewrite:", written.error()));
    }
  }
  for (const auto& f : filters) {
    {
      // A filter still waiting for its first reply keeps its time-out.
      std::unique_lock lock(mapLock_);
      requestMap_[f.request->ID()].cmd = f;
    }
    if (auto written = write(f.request->String()); !written) {
      print(common::Sprintln("Unable to rewrite:", written.error()));
    }
  }
}

void WSProvider::timerTask(std::stop_token stop) {
  std::unique_lock lock(timerMu_);
  while (!stop.stop_requested()) {
    // Each wait ends when enroll has moved timerWakeAt_ (a deadline before it came), at `at`, or
    // on stop; the loop then looks afresh. (Waiting for "a deadline exists" instead would miss a
    // wake-up whose deadline was answered and gone before the task ran.)
    if (deadlines_.empty()) {
      timerWakeAt_ = Clock::time_point::max();
      timerChanged_.wait(lock, stop, [&] { return timerWakeAt_ != Clock::time_point::max(); });
      timerWakeAt_ = Clock::time_point::min();
      continue;
    }
    auto next = deadlines_.begin();
    if (next->first > Clock::now()) {
      // At `at` the task looks again, also when the request of `at` has been answered meanwhile.
      auto at = next->first;
      timerWakeAt_ = at;
      timerChanged_.wait_until(lock, stop, at, [&] { return timerWakeAt_ != at; });
      timerWakeAt_ = Clock::time_point::min();
      continue;
    }
    // expire removes the deadline with the request (or the reply already did).
    auto [deadline, id] = *next;
    lock.unlock();
    expire(id, deadline);
    lock.lock();
  }
}

// The time-out of request `id` passed: unless its reply came first, the request is given up.
void WSProvider::expire(uint64_t id, Clock::time_point deadline) {
  std::optional<Command> cmd = take(id);
  if (!cmd) return;
  if (cmd->request->IsFilter()) {
    std::unique_lock lock(listLock_);
    std::erase_if(requestList_, [&](const Command& f) { return f.request == cmd->request; });
  }
  // Nothing heard for the whole time-out: a peer that keeps the line open but reads no more
  // would otherwise take every later request too, and no read ever fails to start a redial. The
  // new line gets the requests still waiting (resend), which the old one swallowed. The time-out
  // is measured from the deadline, not from now: a timer task that runs late must not count what
  // was heard after the request went out as silence.
  if (lastHeard_.load() <= deadline - cmd->timeout) conn_.Redial();
  call(cmd->callback, nullptr, kRequestTimeout);
}

}  // namespace rpcstack::provider
