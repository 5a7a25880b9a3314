// chainsim: the chain-server simulator as a program. See --help.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "chainsim/sim.h"
#include "common/flags.h"
#include "common/format.h"
#include "common/std_fds.h"

namespace {

// Printed by the usage function directly before the flag list, which is why it ends with
// "Options:". The listening line it promises is printed in main, so the two must stay in step.
constexpr const char* kAbout =
    R"(chainsim: a local chain-server simulator for tests and trying the node.

It serves the chain server's WebSocket JSON interface on 127.0.0.1 (any path) with a generated,
parent-linked chain of ledgers whose hashes are computed with the project's codec, and a ledger
stream to subscribers. It prints "chainsim listening on ws://127.0.0.1:PORT/" once it listens.
Commands: ping, subscribe, unsubscribe, ledger_closed, ledger (with "transactions" and "expand"),
tx, submit, account_info, account_lines and account_offers (paged by "limit" and "marker", at most
--page_limit rows a page), account_relation and book_offers. Offers cross the opposite book.
The same commands answer HTTP JSON-RPC: POST {"method":"account_info","params":[{...}]} to
http://127.0.0.1:PORT/ gives {"result":{...,"status":"success"}}.

The chain starts with --accounts funded accounts (account 0 issues USD, the others trust it; test
keys, fixed per account number) and holds --txs_per_ledger generated transactions in every ledger
after the first (native and issued payments, trust sets, fee settings, offer creations), plus the
submitted ones, each signed and hashed with the project's codec, with its metadata.

Faults come from a scenario file (--scenario) and from the control endpoint: POST a JSON action
to http://127.0.0.1:PORT/control, e.g.
  {"do":"fault","action":"drop_before","command":"ledger","nth":3}
  {"do":"refuse"} {"do":"accept"} {"do":"drop"} {"do":"close_ledger"} {"do":"clear_faults"}
  {"do":"validated_ledgers","text":"1-3,5"} {"do":"send","type":"binary","text":"x"}
  {"do":"refuse","for":"5s"} {"do":"submit_result","hash":H,"result":"terQUEUED","include":false}
While it refuses, every new connection is closed unread, the control endpoint's too: send accept
on a connection kept open from before the refusal, or refuse "for" a while instead.
Fault actions: withhold, delay (with "delay":"250ms"), hold, duplicate, unknown_id, drop_before,
drop_after, text, binary (with "text"), error (with "error", "error_code", "error_message"),
stop_pings; "times" (default 1, -1 for always), "nth" (the server's n-th request), "ledger" (a
request naming that ledger number) and "hash" (a request naming that ledger or transaction hash)
narrow them. A scenario file is {"faults":[...],"ledgers":N,"wrong_parent_at":M,
"validated_ledgers":T,"refuse":false,"refuse_for":"5s","accounts":A,"txs_per_ledger":K,
"page_limit":P,"submit_results":[{"blob":HEX,"result":"tefPAST_SEQ"}]}.

Every received frame is written to --frame_log as one JSON line:
  {"conn":1,"data":"...","time":"...","type":"text"}

Options:
)";

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is one
// of them.
volatile std::sig_atomic_t stopped = 0;

}  // namespace

// Exit codes: 0 after a signal or a help request, 2 for bad flags, an out-of-range port or
// unusable standard descriptors, 1 when the scenario can't be read or parsed or the simulator
// doesn't start.
int main(int argc, char** argv) {
  // Before any file is opened: a file given a closed standard descriptor would receive what the
  // tool prints.
  if (!common::OpenStandardDescriptors()) return 2;
  common::FlagSet flags("chainsim", common::FlagSet::ErrorHandling::kContinueOnError);
  // The flag values are read through these pointers only after Parse. They are 64 bits wide, so
  // each must be bounded or checked before it is narrowed below.
  uint64_t* port = flags.Uint("port", 0, "TCP `port` on 127.0.0.1; 0 picks a free one");
  uint64_t* ledgers = flags.Uint("ledgers", 3, "closed ledgers made at start");
  uint64_t* accounts = flags.Uint("accounts", 4, "funded accounts at the start (at most 1000)");
  uint64_t* txsPerLedger =
      flags.Uint("txs_per_ledger", 0, "generated transactions in each ledger (at most 1000)");
  uint64_t* pageLimit = flags.Uint(
      "page_limit", 400, "rows per page of account_lines and account_offers at most (1..400)");
  auto* closeEvery = flags.Duration("close_every", std::chrono::nanoseconds(0),
                                    "close a ledger this often; 0: only on demand");
  std::string* frameLog =
      flags.String("frame_log", "", "append every received frame to this `file`");
  std::string* scenarioFile = flags.String("scenario", "", "fault scenario `file` (JSON)");
  flags.SetUsage([&] { flags.Output() << kAbout << flags.FlagList(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto parsed = flags.Parse(args); !parsed) {
    // A help request also comes back as an error, but it is no failure and exits with 0.
    return parsed.error().Is(common::kErrHelp) ? 0 : 2;
  }

  chainsim::Scenario scenario;
  if (!scenarioFile->empty()) {
    std::ifstream in(*scenarioFile);
    std::stringstream text;
    text << in.rdbuf();
    // Tests the input stream, not text: a file that can't be opened is caught here, while an empty
    // one goes on to the parser.
    if (!in) {
      std::fprintf(stderr, "chainsim: cannot read %s\n", scenarioFile->c_str());
      return 1;
    }
    auto parsed = chainsim::ParseScenario(text.str());
    if (!parsed) {
      std::fprintf(stderr, "chainsim: %s: %s\n", scenarioFile->c_str(),
                   parsed.error().Message().c_str());
      return 1;
    }
    scenario = std::move(*parsed);
  }
  // Flags only fill in what the scenario left unset, so the file wins over the command line.
  // Bounds are applied before the cast: 4294967297 accounts become 1000, where casting first would
  // give 1.
  if (!scenario.ledgers) scenario.ledgers = static_cast<uint32_t>(std::max<uint64_t>(*ledgers, 1));
  if (!scenario.accounts)
    scenario.accounts = static_cast<uint32_t>(std::min<uint64_t>(*accounts, 1000));
  if (!scenario.txsPerLedger) {
    scenario.txsPerLedger = static_cast<uint32_t>(std::min<uint64_t>(*txsPerLedger, 1000));
  }
  if (!scenario.pageLimit) {
    // A page limit of 0 becomes 1 and 1000 becomes 400.
    scenario.pageLimit = static_cast<uint32_t>(std::clamp<uint64_t>(*pageLimit, 1, 400));
  }
  // Refused rather than clamped: 65536 cast to 16 bits would be 0, which silently asks for a free
  // port.
  if (*port > 65535) {
    std::fprintf(stderr, "chainsim: port %llu out of range\n",
                 static_cast<unsigned long long>(*port));
    return 2;
  }

  chainsim::Options options;
  options.port = static_cast<uint16_t>(*port);
  options.frameLog = *frameLog;
  auto sim = chainsim::Simulator::Start(options, std::move(scenario));
  if (!sim) {
    std::fprintf(stderr, "chainsim: %s\n", sim.error().Message().c_str());
    return 1;
  }
  // Printed only after Start has succeeded, since with port 0 the real port isn't known before.
  std::printf("chainsim listening on %s\n", (*sim)->server().Url().c_str());
  // Standard output to a pipe is usually buffered in blocks, so without the flush a program
  // waiting for this line might never see it.
  std::fflush(stdout);

  // The handlers only set the flag, and the loop below does the stopping. Until they are
  // installed, either signal has its default effect and ends the process at once.
  std::signal(SIGINT, [](int) { stopped = 1; });
  std::signal(SIGTERM, [](int) { stopped = 1; });
  // The first timed close comes one full period after the start.
  auto nextClose = std::chrono::steady_clock::now() + *closeEvery;
  while (!stopped) {
    // The loop polls, so a stop request or a due close is noticed up to about 50 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // At most one ledger is closed per pass, so a period of 10 ms still gives at most about 20
    // closes a second. A period of 0 turns timed closing off.
    if (closeEvery->count() > 0 && std::chrono::steady_clock::now() >= nextClose) {
      (*sim)->CloseLedger();
      // Advances from the due time, not from now, so delays don't add up: with a 1 s period, a
      // close due at 1.00 and made at 1.04 leaves the next one due at 2.00.
      nextClose += *closeEvery;
    }
  }
  return 0;
}
