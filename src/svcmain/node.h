#pragma once
// Node mode: the service registry and the wait for a stop.
//
// tavrin() registers the node's services in their fixed order (each Init on the main thread, then
// its Start in a task of its own), and Wait() blocks until a stop signal, closes every registered
// service at once under a time limit (10 s unless set), reports what did not close on standard
// output, and ends the process through the exit path with status 1:
//   errors from closers: syncnode/kv/KvService: <error>, ...
//   failed to close:  syncnode/sync/SyncService, ...
//
// Thread safety: tavrin, registerService and Wait run on the main thread only.

#include <chrono>
#include <string>
#include <vector>

#include "syncnode/core/service.h"

namespace svcmain {

// A registered service as the stop sequence sees it: its Close, and how the close lines name it.
struct Closable {
  syncnode::core::Service* service;
  std::string component;  // the path of the module that defines it, e.g. "syncnode/core"
  std::string typeName;   // e.g. "ConfigService"
};

// The registered services, in registration order.
std::vector<Closable>& closeList();

// Calls the service's Init with `params` (its result is not looked at), appends it to closeList
// and runs its Start in a task of its own. Requires: the service lives until the process ends.
void registerService(syncnode::core::Service& service, std::string component, std::string typeName);

// Waits for a stop signal, closes `list` and ends the process with status 1.
[[noreturn]] void Wait(const std::vector<Closable>& list);

// Node start-up and the wait for a stop.
[[noreturn]] void tavrin();

void TestOnlySetCloseLimit(std::chrono::nanoseconds limit);

}  // namespace svcmain
