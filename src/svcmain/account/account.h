#pragma once
// The command `account`: its sub-command word and shared flag set, the account arguments of the
// list and transfer sub-commands, `list`, which shows accounts as the chain server knows them,
// `generate`, which makes new random account keys and writes each into a key file of the
// configuration directory, and `transfer`, which sends one payment.
//
//   tavrin.node account list [-ledger=<int>] [account ...]
//   tavrin.node account generate [-n=<int>] [-vanity=<regex>] [-nickname=<nick>]
//   tavrin.node account transfer FROM TO AMOUNT
//
// Secrets: a generated seed leaves the program only in its key file. The file is created new
// (never over an existing one), read-only for its owner before the secret is written, and synced
// before the "generated" line; no line of this module shows a seed.
//
// Thread safety: the handler runs on the command's thread; the generator tasks share nothing but
// the hand-over queues and a counter; list's fetch tasks store their replies under one lock, read
// only after every task has ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "chain/crypto/key.h"
#include "chain/data/account.h"
#include "common/error.h"
#include "common/flags.h"
#include "svcmain/program.h"

namespace svcmain::account {

// One generated account key.
struct key {
  chain::data::Seed seed;
  chain::crypto::KeyType keyType = chain::crypto::KeyType::ECDSA;
  uint32_t seq = 0;  // the key index within the seed's key family
  chain::data::Account account;
  std::string nickname;

  // Writes the key file at `path`. Fails when the file exists (it is left as it was), when it
  // cannot be created or written (no part of it is left), and for a key type other than ECDSA.
  common::Status save(const std::filesystem::path& path) const;
};

// The handler of the command `account`; `args` are the words after it.
void account(State& state, std::span<const std::string> args);

// One new key from 16 secure random bytes.
common::Result<key> generate(chain::crypto::KeyType keyType, uint32_t seq);

// The generate sub-command, after its flags are parsed. Ends the process on every failure.
void generateCommand(State& state, common::FlagSet& flags);

// The list sub-command, after its flags are parsed: the accounts of flags.Args() (every configured
// one without arguments) as the chain server knows them at the ledger of the flag "ledger", in
// aligned tables on standard output. Ends the process on a missing "tavrind", a bad argument or a
// failed connection; fetches that fail leave their part out.
void listCommand(State& state, common::FlagSet& flags);

// The transfer sub-command: FROM TO AMOUNT in `args` (any other count does nothing); the flag set
// is not parsed. Sends the payment, waits for a validated ledger to hold it and prints the result
// line; every failure ends the process through Exit.
void transferCommand(State& state, common::FlagSet& flags, std::span<const std::string> args);

// The key file of `account` in the configuration directory `configDir`.
std::filesystem::path keyFilePath(const std::string& configDir,
                                  const chain::data::Account& account);

// The accounts the arguments name (nicknames or addresses), under the argument texts; without
// arguments, every configured account. The map of the last call with arguments stays in
// `accounts`.
common::Result<std::map<std::string, chain::data::Account>> accountsFromArgs(
    std::span<const std::string> args);
extern std::map<std::string, chain::data::Account> accounts;

// How long generateCommand waits for each key (one minute). The program's tests lower it through
// the environment variable TAVRIN_NODE_KEY_WAIT_MS, read when the sub-command starts.
extern std::chrono::nanoseconds keyWait;

}  // namespace svcmain::account
