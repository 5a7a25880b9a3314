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

// The tasks that process received messages: replies run concurrently on the pool, stream
// messages one after another on a strand of it, in the order they came.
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
  tasks_.emplace_back([this](std::stop_token stop) { sendTask(stop); });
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
  cmds_.Close();
  conn_.Close();  // ends a read under way
  tasks.clear();  // joins
  dispatch_->pool.join();
  return common::Ok();
}

void WSProvider::Send(std::shared_ptr<rpc::Request> request, Callback callback,
                      std::chrono::nanoseconds timeout) {
  Command cmd{std::move(request), std::move(callback), timeout};
  auto cb = cmd.callback;
  // The send task may already wait for a command when the line drops; waiting here too keeps a
  // caller from handing over a command while the line is down.
  if (!conn_.WaitConnected(closing_.get_token()) || !cmds_.Put(std::move(cmd))) {
    call(cb, nullptr, kProviderClosed);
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
void WSProvider::enroll(const Command& cmd) {
  uint64_t id = cmd.request->ID();
  {
    std::unique_lock lock(mapLock_);
    requestMap_[id] = cmd;
  }
  if (cmd.request->IsFilter()) {
    std::unique_lock lock(listLock_);
    requestList_.push_back(cmd);
  }
  if (cmd.timeout > std::chrono::nanoseconds(0)) {
    std::lock_guard lock(timerMu_);
    auto at = deadlines_.emplace(Clock::now() + cmd.timeout, id);
    // The timer task sleeps until the earliest deadline: only a new earliest one changes that,
    // so the usual request (a later deadline than those already waiting) wakes nobody.
    if (at == deadlines_.begin()) timerChanged_.notify_all();
  }
}

void WSProvider::sendTask(std::stop_token stop) {
  for (;;) {
    if (!conn_.WaitConnected(stop)) return;
    auto cmd = cmds_.Take(stop);
    if (!cmd) return;
    enroll(*cmd);
    // A failed write leaves the command registered: the resend after the reconnection delivers
    // it, so its callback still fires.
    if (auto written = write(cmd->request->String()); !written) {
      print(common::Sprintln("Unable to write:", written.error()));
    }
  }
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
    if (m->type != tethra::MessageType::kText) {
      print(common::Sprintln("other message", static_cast<int>(m->type), m->data));
      continue;
    }
    std::shared_ptr<rpc::Response> response = rpc_->NewResponse(m->data);
    if (response->ID() == 0) {
      boost::asio::post(dispatch_->stream, [this, response] { process(response); });
    } else {
      boost::asio::post(dispatch_->pool, [this, response] { process(response); });
    }
  }
}

void WSProvider::process(std::shared_ptr<rpc::Response> response) {
  uint64_t id = response->ID();
  if (id != 0) {
    std::optional<Command> cmd;
    {
      // Found and removed in one step, so two copies of a reply cannot both reach the callback.
      std::unique_lock lock(mapLock_);
      if (auto it = requestMap_.find(id); it != requestMap_.end()) {
        cmd = std::move(it->second);
        requestMap_.erase(it);
      }
    }
    if (!cmd) {
      print(common::Sprintf("error: can't find the callback for id = %d\n", id));
      return;
    }
    if (cmd->timeout > std::chrono::nanoseconds(0)) {
      std::lock_guard lock(timerMu_);
      std::erase_if(deadlines_, [&](const auto& d) { return d.second == id; });
    }
    call(cmd->callback, std::move(response), std::nullopt);
    return;
  }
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
    if (*count < 1) continue;
    print(common::Sprintln("websocket reconnected:", *count, " times"));
    resend();
  }
}

void WSProvider::resend() {
  std::vector<Command> pending, filters;
  {
    std::shared_lock lock(mapLock_);
    for (const auto& [id, cmd] : requestMap_) pending.push_back(cmd);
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
      std::unique_lock lock(mapLock_);
      requestMap_[f.request->ID()] = f;
    }
    if (auto written = write(f.request->String()); !written) {
      print(common::Sprintln("Unable to rewrite:", written.error()));
    }
  }
}

void WSProvider::timerTask(std::stop_token stop) {
  std::unique_lock lock(timerMu_);
  while (!stop.stop_requested()) {
    if (deadlines_.empty()) {
      timerChanged_.wait(lock, stop, [&] { return !deadlines_.empty(); });
      continue;
    }
    auto next = deadlines_.begin();
    if (next->first > Clock::now()) {
      auto at = next->first;
      timerChanged_.wait_until(
          lock, stop, at, [&] { return !deadlines_.empty() && deadlines_.begin()->first < at; });
      continue;
    }
    uint64_t id = next->second;
    deadlines_.erase(next);
    lock.unlock();
    expire(id);
    lock.lock();
  }
}

// The time-out of request `id` passed: unless its reply came first, the request is given up.
void WSProvider::expire(uint64_t id) {
  std::optional<Command> cmd;
  {
    std::unique_lock lock(mapLock_);
    if (auto it = requestMap_.find(id); it != requestMap_.end()) {
      cmd = std::move(it->second);
      requestMap_.erase(it);
    }
  }
  if (!cmd) return;
  if (cmd->request->IsFilter()) {
    std::unique_lock lock(listLock_);
    std::erase_if(requestList_, [&](const Command& f) { return f.request == cmd->request; });
  }
  call(cmd->callback, nullptr, kRequestTimeout);
}

}  // namespace rpcstack::provider
