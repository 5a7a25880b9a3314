/*
 * Keeps one WebSocket line usable by dialing on separate threads and giving callers whichever line
 * is current. A successful run stores the line under mu_; reads, writes and deadline calls copy
 * the shared pointer out and work on it with the mutex free. A failed read or write goes through
 * closeAndRecconect, which drops that line and has startConnect launch a new run. Dial,
 * WaitConnected and a run's pause all wait on changed_. Dial has to come first, because it stores
 * the address and fills in the settings that connect uses.
 */
#include "tethra/rec_conn.h"

#include <random>
#include <utility>

#include "common/json/json.h"
#include "kronel/kronel.h"
#include "tethra/backoff.h"

namespace tethra {

using namespace std::chrono_literals;
using common::Error;
using common::net::WsClient;

const Error ErrNotConnected = Error::Named("websocket: not connected");

RecConn::RecConn() = default;

RecConn::~RecConn() {
  // The runs are moved out so that they can be joined without mu_: a run takes that mutex to
  // finish, so joining under it would deadlock.
  std::vector<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs = std::move(runs_);
  }
  // All runs are told to stop before the first join, so they wind down side by side. Close comes
  // after the joins because a run may still store a new line until it has ended.
  for (auto& run : runs) run.thread.request_stop();
  changed_.notify_all();
  runs.clear();  // joins
  Close();
}

void RecConn::Dial(std::string_view url, common::net::Header header) {
  if (url.empty()) kronel::Fatal("Dial: Url cannot be empty");
  auto parsed = common::net::ParseUrl(url);
  if (!parsed) kronel::Fatal("Url:", parsed.error().Message());
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    kronel::Fatal("Url: websocket URIs must start with ws or wss scheme");
  }
  if (parsed->hasUser) {
    kronel::Fatal("Url: user name and password are not allowed in websocket URIs");
  }
  // Each setting is filled in on its own. A RecIntvlMin of 40 s with RecIntvlMax left at 0 gives a
  // maximum of 30 s, and Backoff then makes every wait 30 s.
  if (RecIntvlMin == 0ns) RecIntvlMin = 2s;
  if (RecIntvlMax == 0ns) RecIntvlMax = 30s;
  if (RecIntvlFactor == 0) RecIntvlFactor = 1.5;
  if (HandshakeTimeout == 0ns) HandshakeTimeout = 2s;

  std::unique_lock lock(mu_);
  url_ = std::move(*parsed);
  urlText_ = url;
  reqHeader_ = std::move(header);
  // startConnect locks mu_ itself, and a std::mutex must not be locked twice by one thread.
  lock.unlock();
  startConnect();
  // The line may still be down when Dial returns; the connect run goes on.
  lock.lock();
  changed_.wait_for(lock, HandshakeTimeout, [&] { return isConnected_ || shut_; });
}

void RecConn::startConnect() {
  std::lock_guard lock(mu_);
  if (connecting_ || shut_) return;
  connecting_ = true;
  // Destroying a Run joins its thread. That is quick here even under mu_, because ended is set as
  // the thread's last step, after its last use of the mutex.
  std::erase_if(runs_, [](const Run& r) { return r.ended->load(); });
  // The flag lives on the heap, shared with the thread, so it stays in place when runs_ grows and
  // moves its elements.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runs_.push_back(Run{std::jthread([this, ended](std::stop_token stop) {
                        connect(stop);
                        ended->store(true);
                      }),
                      ended});
}

// The predicate is constantly false, so notifications about other state changes do not cut the
// pause short; only the elapsed time or a stop request ends it.
void RecConn::sleep(std::stop_token stop, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, stop, d, [] { return false; });
}

void RecConn::connect(std::stop_token stop) {
  // Every run has its own generator, used by its thread alone. With the defaults the waits are 2
  // s, then between 2 and 3 s, then between 2 and 4.5 s.
  std::mt19937_64 rng(std::chrono::system_clock::now().time_since_epoch().count());
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Backoff backoff(RecIntvlMin, RecIntvlMax, RecIntvlFactor, true, [&] { return uniform(rng); });

  common::net::DialOptions options;
  options.handshakeTimeout = HandshakeTimeout;
  options.caFile = CAFile;
  common::net::Url url;
  std::string urlText;
  {
    std::lock_guard lock(mu_);
    options.header = reqHeader_;
    url = url_;
    urlText = urlText_;
  }

  int64_t count = 0;
  for (;;) {
    // A stop request is noticed here, between dials; a dial in progress is not interrupted by it.
    if (stop.stop_requested()) {
      std::lock_guard lock(mu_);
      connecting_ = false;
      return;
    }
    // Drawn before the dial so that a failure can log the same wait that it then sleeps.
    auto wait = backoff.Duration();
    common::net::HandshakeResponse resp;
    auto dialed = WsClient::Dial(io_, url, options, &resp);
    {
      std::unique_lock lock(mu_);
      // Status 0 means that no HTTP reply arrived, so an earlier attempt's response is cleared and
      // not kept.
      httpResp_ = resp.status != 0 ? std::optional(resp) : std::nullopt;
      if (dialed && shut_) {
        // The owner has closed while this dial ran: nobody will read the line.
        connecting_ = false;
        lock.unlock();
        (*dialed)->Close();
        return;
      }
      if (dialed) {
        conn_ = Conn(std::move(*dialed));
        dialErr_.reset();
        isConnected_ = true;
        connecting_ = false;
        // The value before the increment: the first success hands over 0, the next one 1, across
        // all runs of this object.
        count = connectedCount_++;
        changed_.notify_all();
        break;
      }
      dialErr_ = dialed.error();
      isConnected_ = false;
    }
    if (!NonVerbose) {
      kronel::Infoln(dialed.error());
      kronel::Infoln("Dial: " + Name + " connection will try again in", wait, "seconds.");
    }
    sleep(stop, wait);
  }
  if (!NonVerbose) {
    kronel::Infof("Dial: %s connection was successfully established with %s\n", Name, urlText);
  }
  // Done without mu_ and with connecting_ already false, so the owner can use the line, and a
  // failure can start a newer run, while this one still waits to hand over its count.
  if (Connected) (void)Connected->Put(count, stop);
}

// The returned copy keeps the line object alive even if another thread drops conn_ while the
// caller is still reading or writing.
RecConn::Conn RecConn::current() const {
  std::lock_guard lock(mu_);
  return isConnected_ ? conn_ : nullptr;
}

void RecConn::closeAndRecconect(const Conn& failed) {
  {
    std::lock_guard lock(mu_);
    if (conn_ != failed) return;  // closed by the owner, or another failure got here first
    conn_.reset();
    isConnected_ = false;
    changed_.notify_all();
  }
  failed->Close();
  startConnect();
}

common::Result<common::net::Message> RecConn::ReadMessage() {
  auto conn = current();
  if (!conn) return common::Fail(ErrNotConnected);
  auto m = conn->Read();
  if (!m) closeAndRecconect(conn);
  return m;
}

common::Status RecConn::WriteMessage(MessageType type, std::string_view data) {
  auto conn = current();
  if (!conn) return common::Fail(ErrNotConnected);
  // A message that fails here is not kept or sent again after the redial; the caller decides from
  // the returned error.
  auto written = conn->Write(type, data);
  if (!written) closeAndRecconect(conn);
  return written;
}

common::Status RecConn::WriteJSON(const boost::json::value& value) {
  auto text = common::json::Marshal(value);
  // A value that cannot be turned into text fails before the line is touched, so it causes no
  // redial.
  if (!text) return common::Fail(text.error());
  return WriteMessage(MessageType::kText, *text);
}

bool RecConn::IsConnected() const {
  std::lock_guard lock(mu_);
  return isConnected_;
}

bool RecConn::WaitConnected(std::stop_token stop,
                            std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    changed_.wait(lock, stop, [&] { return isConnected_ || shut_; });
    // The wait also ends on Shutdown or a stop request, so the answer comes from the flag and not
    // from the fact that the wait is over.
    return isConnected_;
  }
  changed_.wait_until(lock, stop, deadline, [&] { return isConnected_ || shut_; });
  return isConnected_;
}

void RecConn::Close() {
  Conn conn;
  {
    std::lock_guard lock(mu_);
    // The move leaves conn_ null. A reader that then fails on the closed line finds that conn_ no
    // longer matches its own and starts no run.
    conn = std::move(conn_);
    isConnected_ = false;
    changed_.notify_all();
  }
  if (conn) conn->Close();
}

void RecConn::Redial() {
  if (Conn conn = current()) closeAndRecconect(conn);
}

void RecConn::Shutdown() {
  std::vector<std::stop_source> runs;
  Conn conn;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that collects the runs: startConnect refuses from here on, and a
    // dial that succeeds later sees the flag and closes its line. The threads are not joined here;
    // the destructor does that.
    shut_ = true;
    for (auto& run : runs_) runs.push_back(run.thread.get_stop_source());
    conn = std::move(conn_);
    isConnected_ = false;
    changed_.notify_all();
  }
  // Outside mu_: a run's sleep wakes through its stop token.
  for (auto& run : runs) run.request_stop();
  if (conn) conn->Close();
}

std::optional<common::net::HandshakeResponse> RecConn::GetHTTPResponse() const {
  std::lock_guard lock(mu_);
  return httpResp_;
}

std::optional<Error> RecConn::GetDialError() const {
  std::lock_guard lock(mu_);
  return dialErr_;
}

common::Status RecConn::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  auto conn = current();
  if (!conn) return common::Fail(ErrNotConnected);
  conn->SetReadDeadline(deadline);
  return common::Ok();
}

common::Status RecConn::SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  auto conn = current();
  if (!conn) return common::Fail(ErrNotConnected);
  conn->SetWriteDeadline(deadline);
  return common::Ok();
}

std::string RecConn::LocalAddr() const {
  auto conn = current();
  return conn ? conn->LocalAddr() : "";
}

std::string RecConn::RemoteAddr() const {
  auto conn = current();
  return conn ? conn->RemoteAddr() : "";
}

}  // namespace tethra
