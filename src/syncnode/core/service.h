#pragma once
// The lifecycle contract of every node service, and the node's parameter record.
//
// The program fills one ParamT from its global flags and the default section of its configuration
// before the first service is made; services get it in Init, copy what they need, and never
// change it. The registry then drives each service:
//   Init    on the start-up thread, one service after the other, never overlapping;
//   Start   in a task of its own, concurrently with later Inits and every other Start;
//   Close   once, at stop, concurrently for all services, possibly while Start or the service's
//           own tasks still run. Nothing is called after Close.
// The registry does not act on an error from Init or Start: a service whose failure makes the node
// useless ends the process itself; one that can run degraded logs the failure and returns it.
//
// Thread safety: ParamT is read-only once the first Init has begun and may then be read from any
// thread. Each Service says which of its operations may overlap beyond the order above.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace syncnode::core {

struct ParamT {
  bool VerifyEnabled = true;  // check the parent-hash chain while ordering ledgers
  std::string Endpoint;       // the chain server's WebSocket address
  std::string ConfigDir;      // where the "*.cfg" files and the generated key files live
  std::string DataDir;        // the store files; created at start-up
  std::string BlockDBName;
  std::string TokenDBName;  // names the token store, which the node never enables
  std::string StateDBName;
  int64_t ThreadCount = 8;  // queue capacities of the sync pipeline and the transaction service
  // Of the Vault fields only VaultDir is ever set, and nothing reads any of them; they stay so the
  // record keeps the shape other nodes' tooling knows.
  std::string VaultMnemonic;
  std::string VaultStorageMax;
  std::string VaultDir;
  std::vector<std::string> VaultBootstrapAddresses;
  std::string VaultPrivateNetKey;
  bool APIEnabled = false;
  std::string APIAddress;
  int64_t APIPort = 0;
  bool RPCEnabled = false;
  std::string RPCAddress;
  int64_t RPCPort = 0;
  bool WSEnabled = false;
  std::string WSAddress;
  int64_t WSPort = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Releases what the service holds (files, connections, queues).
  virtual common::Status Close() = 0;
  // Makes the service's resources from the parameter record.
  virtual common::Status Init(const ParamT& params) = 0;
  // Begins the service's own work: starts its tasks and returns, or returns at once when there is
  // nothing to run.
  virtual common::Status Start() = 0;
};

}  // namespace syncnode::core
