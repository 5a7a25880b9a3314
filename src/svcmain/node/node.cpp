#include "svcmain/node/node.h"

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.h"
#include "common/strings.h"
#include "kronel/kronel.h"
#include "svcmain/methods/methods.h"
#include "svcmain/program.h"
#include "svcmain/servers/servers.h"
#include "svcmain/stop.h"
#include "syncnode/core/config_service.h"
#include "syncnode/kv/kv.h"
#include "syncnode/sql/sql.h"
#include "syncnode/sync/remote_service.h"
#include "syncnode/sync/request_service.h"
#include "syncnode/sync/sync_service.h"
#include "syncnode/tx/tx.h"

namespace svcmain::node {

namespace {

std::atomic<int64_t> closeLimitNs{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// Runs `op` and turns an exception that escapes it into an error: a task's exception would
// otherwise end the process.
template <typename Op>
common::Status guarded(Op&& op, const std::string& what) {
  try {
    return op();
  } catch (const std::exception& e) {
    return common::Fail(common::Sprintf("%s: %s", what, e.what()));
  } catch (...) {
    return common::Fail(what + ": unknown exception");
  }
}

// Never destroyed: close tasks may still read it while the process ends.
TestHooks& hooks() {
  static auto* h = new TestHooks;
  return *h;
}

// What the close tasks report. Shared with them: a task that outlives the wait must find it.
struct closeResults {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  size_t returned = 0;
  std::vector<bool> done;
  std::vector<std::string> errors;  // in the order the results came in
};

}  // namespace

std::string NameOf(const Closable& c) {
  return c.component + "/" + c.typeName;
}

std::vector<Closable>& closeList() {
  static auto* list = new std::vector<Closable>;
  return *list;
}

void registerService(syncnode::core::Service& service, std::string component,
                     std::string typeName) {
  Closable entry{&service, std::move(component), std::move(typeName)};
  std::string name = NameOf(entry);
  if (hooks().beforeRegister) hooks().beforeRegister(entry);
  (void)guarded([&] { return service.Init(params); }, name + " Init");
  closeList().push_back(std::move(entry));
  auto start = [&service, name] {
    if (auto started = guarded([&] { return service.Start(); }, name + " Start"); !started) {
      kronel::Errorln(started.error());
    }
  };
  try {
    std::thread(start).detach();
  } catch (const std::system_error&) {
    // Out of threads: the start still runs (every Start only launches the service's tasks and
    // returns), on this thread, rather than the exception ending the process.
    start();
  }
}

void Wait(const std::vector<Closable>& list) {
  WaitForStopSignal();
  auto results = std::make_shared<closeResults>();
  results->done.assign(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    auto close = [results, i, entry = list[i]] {
      auto closed = guarded(
          [&] {
            auto close = [&] { return entry.service->Close(); };
            return hooks().close ? hooks().close(entry, close) : close();
          },
          NameOf(entry) + " Close");
      std::lock_guard lock(results->mu);
      results->done[i] = true;
      ++results->returned;
      if (!closed) {
        results->errors.push_back(
            common::Sprintf("%s: %s", NameOf(entry), closed.error().Message()));
      }
      results->cv.notify_all();
    };
    try {
      std::thread(close).detach();
    } catch (const std::system_error&) {
      // Out of threads: closing here, outside the time limit, still closes the stores, where
      // the exception would end the process with them open.
      close();
    }
  }

  std::string report;
  {
    std::unique_lock lock(results->mu);
    bool inTime = results->cv.wait_for(lock, std::chrono::nanoseconds(closeLimitNs.load()),
                                       [&] { return results->returned == list.size(); });
    if (!inTime) {
      std::vector<std::string> open;
      for (size_t i = 0; i < list.size(); ++i) {
        if (!results->done[i]) open.push_back(NameOf(list[i]));
      }
      report = "failed to close:  " + common::Join(open, ", ");
    } else if (!results->errors.empty()) {
      report = "errors from closers: " + common::Join(results->errors, ", ");
    }
  }
  if (!report.empty()) std::cout << report << std::endl;
  ExitProcess(1);
}

uint64_t RaiseDescriptorLimit() {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

void tavrin() {
  // From here a stop signal waits for Wait, which closes the services before the process ends.
  EnterNodeMode();
  RaiseDescriptorLimit();
  // Everything below lives until the process ends: close tasks and server threads may use it
  // while the exit path runs, so none of it is ever destroyed.
  auto* context = new methods::ServiceContext;

  auto* config = new syncnode::core::ConfigService(Config);
  registerService(*config, "syncnode/core", "ConfigService");
  context->config = config;

  auto* kv = new syncnode::kv::KvService;
  registerService(*kv, "syncnode/kv", "KvService");
  context->kv = kv;

  auto* sql = new syncnode::sql::SqlService;
  registerService(*sql, "syncnode/sql", "SqlService");
  context->sql = sql;

  // Made here, registered below: the transaction service reports each transaction it has written
  // to the pipeline, which stores a ledger only after that (so no stored ledger's rows are lost).
  auto* sync = new syncnode::sync::SyncService;
  auto* tx = new syncnode::tx::TxService(*sql);
  tx->OnProcessed = [sync](const boost::json::object& t) { sync->TxProcessed(t); };
  registerService(*tx, "syncnode/tx", "TxService");
  context->tx = tx;

  auto* call = new syncnode::sync::RequestService("call");
  registerService(*call, "syncnode/sync", "RequestService");
  context->call = call;

  auto* remote = new syncnode::sync::RemoteService;
  registerService(*remote, "syncnode/sync", "RemoteService");
  context->remote = remote;

  sync->KvService = kv;
  // Every transaction the pipeline stores goes on to the payment tables. The queue is made by the
  // transaction service's Init, which has run.
  (void)sync->AddTxReceiveChannel(tx->ReceiveChannel(), /*acknowledges=*/true);
  registerService(*sync, "syncnode/sync", "SyncService");
  context->sync = sync;

  // The context is complete before the first server can hand it a request. Each server listens
  // here, in order, and then serves on threads of its own; one that cannot listen ends the
  // process through the fatal log line.
  auto* running = new std::vector<std::unique_ptr<servers::Server>>;
  if (params.APIEnabled) running->push_back(servers::serviceForAPI(*context, params));
  if (params.RPCEnabled) running->push_back(servers::serviceForRPC(*context, params));
  if (params.WSEnabled) running->push_back(servers::serviceForWS(*context, params));

  Wait(closeList());
}

void TestOnlySetCloseLimit(std::chrono::nanoseconds limit) {
  closeLimitNs.store(limit.count());
}

void TestOnlySetHooks(TestHooks h) {
  hooks() = std::move(h);
}

}  // namespace svcmain::node
