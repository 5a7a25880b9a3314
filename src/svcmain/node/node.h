#pragma once
// Node mode: start-up of the node's services and servers, and the wait for a stop.
//
// tavrin() builds the method context and registers the seven services in their fixed order
// (configuration, block store, payment table, transaction service, "call" request channel, remote
// service, sync service; each Init on the main thread, then its Start in a task of its own; the
// sync service hands every stored transaction to the transaction service), starts the enabled
// servers (API, then RPC, then WebSocket), and waits. Wait() blocks until a stop signal, closes
// every registered service at once under a time limit (10 s unless set), reports what did not
// close on standard output, and ends the process through the exit path with status 1:
//   errors from closers: syncnode/kv/KvService: <error>, ...
//   failed to close:  syncnode/sync/SyncService, ...
// Once the limit has passed the process ends whatever a service still does: the exit path flushes
// the standard streams and the log files and calls _exit, so no close task is waited for.
// When the system refuses a thread, a Start or a Close runs on the main thread instead (a Close
// run there is not held to the limit).
//
// A stop signal that arrives while tavrin() is still starting services is kept: the close sequence
// runs once, when start-up reaches Wait. Later signals do nothing.
//
// Thread safety: tavrin, registerService and Wait run on the main thread only; the test hooks are
// set before main runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "syncnode/core/service.h"

namespace svcmain::node {

// A registered service as the stop sequence sees it: its Close, and how the close lines name it.
struct Closable {
  syncnode::core::Service* service;
  std::string component;  // the path of the module that defines it, e.g. "syncnode/core"
  std::string typeName;   // e.g. "ConfigService"
};

// "component/typeName", as the close lines write it.
std::string NameOf(const Closable& c);

// The registered services, in registration order.
std::vector<Closable>& closeList();

// Calls the service's Init with `params` (its result is not looked at), appends it to closeList
// and runs its Start in a task of its own. Requires: the service lives until the process ends.
void registerService(syncnode::core::Service& service, std::string component, std::string typeName);

// Waits for a stop signal, closes `list` and ends the process with status 1.
[[noreturn]] void Wait(const std::vector<Closable>& list);

// Node start-up and the wait for a stop. Requires: the stop trap is installed and setup has filled
// params and Config.
[[noreturn]] void tavrin();

// Raises the process's soft limit on open descriptors to its hard limit. The three servers take
// up to 512 lines each, more than the common soft limit of 1,024 allows; once a client has used up
// the descriptors, the next log file the logger must make cannot be opened and that ends the
// process. Returns the soft limit now in force; a system that refuses the change keeps the old one.
uint64_t RaiseDescriptorLimit();

// How long Wait lets the services close (10 s unless set).
void TestOnlySetCloseLimit(std::chrono::nanoseconds limit);

// Seams for the program's test build, which links a file that sets them before main; tavrin.node
// never sets them.
struct TestHooks {
  // Runs on the main thread before a service's Init.
  std::function<void(const Closable&)> beforeRegister;
  // Runs in a service's close task in place of its Close; `close` calls the service's Close.
  std::function<common::Status(const Closable&, const std::function<common::Status()>& close)>
      close;
};
void TestOnlySetHooks(TestHooks hooks);

}  // namespace svcmain::node
