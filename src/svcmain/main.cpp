// tavrin.node: the service node and its console commands.

#include <string>
#include <vector>

#include "common/flags.h"
#include "svcmain/account/account.h"
#include "svcmain/node/node.h"
#include "svcmain/program.h"
#include "svcmain/stop.h"

namespace {

// The stop trap comes before every other initialiser of the process (the logger starts a task of
// its own while it initialises): from the first moment, a stop signal ends the process the one way
// it should.
[[gnu::constructor(101)]] void installTrapFirst() {
  svcmain::InstallStopTrap();
}

}  // namespace

int main(int argc, char** argv) {
  svcmain::RegisterCommand("account", svcmain::account::account);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  svcmain::SetupResult setup = svcmain::setup(common::CommandLine(), arguments);
  if (setup.hasCommand && !setup.args.empty()) {
    if (setup.args.front() == "help") {
      svcmain::usage();
    } else {
      svcmain::run(*setup.state, setup.args);
    }
    svcmain::ExitNow(*setup.state);
  }
  svcmain::node::tavrin();
}
