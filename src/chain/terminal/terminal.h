#pragma once
// The console printer: one coloured line of text per ledger object, for the live view of the
// chain server's streams.
//
//   terminal::Println(txm, terminal::Indent);
//
// Each kind has its line and style: transactions (with or without metadata), ledger entries,
// ledgers and ledger-closed messages, paths, inner nodes, validations, proposals, server status
// messages, balance changes, trades, trust lines, offers and order-book offers; anything else
// prints its plain text form in the info style. A line is written between its style's start
// sequence and the reset sequence, both left out when the output is not a terminal or TERM is
// "dumb". A line that cannot be made (a ledger entry kind without a line, a hash or path signature
// that cannot be computed) prints the error's text in the info style.
//
// Thread safety: lines are written whole under one lock, so they never interleave; SetOutput
// must not run while another task prints.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "chain/data/account_rows.h"
#include "chain/data/balance.h"
#include "chain/data/inner_node.h"
#include "chain/data/ledger.h"
#include "chain/data/ledger_entry.h"
#include "chain/data/metadata.h"
#include "chain/data/path.h"
#include "chain/data/signed.h"
#include "chain/data/trade.h"
#include "chain/data/transaction.h"
#include "chain/websockets/messages.h"
#include "common/error.h"
#include "common/format.h"

namespace chain::terminal {

using Flag = uint32_t;
inline constexpr Flag Indent = 1;              // 4 spaces in front
inline constexpr Flag DoubleIndent = 2;        // 8 spaces
inline constexpr Flag TripleIndent = 4;        // 11 spaces
inline constexpr Flag ShowLedgerSequence = 8;  // a transaction with metadata starts with its ledger
inline constexpr Flag ShowTransactionId = 16;  // a transaction starts with its hash
inline constexpr Flag Default = 0;

// Terminal attributes of a line.
enum class Style {
  kLedger,      // red, underlined
  kLe,          // white
  kTx,          // green
  kProposal,    // yellow
  kValidation,  // yellow, bold
  kTrade,       // blue
  kBalance,     // magenta
  kPath,        // yellow
  kOffer,       // yellow
  kLine,        // yellow
  kInfo,        // red
};

// One line to print: its style and its text (without indent and line break).
struct Bundle {
  Style color = Style::kInfo;
  std::string text;
};

// "✓" when the transaction holds at least one memo, else "✗".
std::string_view MemoSymbol(const data::Transaction& tx);
// "✓" when the object's signature checks out, else "✗" (also when the check fails).
std::string_view SignSymbol(const data::Signer& s);

// The lines of each kind.
common::Result<Bundle> NewBundle(const data::TransactionWithMetaData& txm, Flag flags);
common::Result<Bundle> NewBundle(const data::Transaction& tx, Flag flags);
common::Result<Bundle> NewBundle(const data::LedgerEntry& entry, Flag flags);
common::Result<Bundle> NewBundle(const data::InnerNode& node, Flag flags);
common::Result<Bundle> NewBundle(const data::Path& path, Flag flags);
common::Result<Bundle> NewBundle(const data::Validation& validation, Flag flags);
common::Result<Bundle> NewBundle(const data::Ledger& ledger, Flag flags);
common::Result<Bundle> NewBundle(const websockets::LedgerStreamMsg& msg, Flag flags);
common::Result<Bundle> NewBundle(const websockets::ServerStreamMsg& msg, Flag flags);
common::Result<Bundle> NewBundle(const data::Proposal& proposal, Flag flags);
common::Result<Bundle> NewBundle(const data::Balance& balance, Flag flags);
// A list of balance changes: its elements' texts between square brackets, in the info style.
common::Result<Bundle> NewBundle(const data::BalanceSlice& balances, Flag flags);
common::Result<Bundle> NewBundle(const data::Trade& trade, Flag flags);
common::Result<Bundle> NewBundle(const data::AccountLine& line, Flag flags);
common::Result<Bundle> NewBundle(const data::AccountOffer& offer, Flag flags);
common::Result<Bundle> NewBundle(const data::OrderBookOffer& offer, Flag flags);
// Anything else: its plain text form ("%v") in the info style.
template <typename T>
requires(!std::is_base_of_v<data::Transaction, T> &&
         !std::is_base_of_v<data::LedgerEntry, T>) common::Result<Bundle> NewBundle(const T& value,
                                                                                    Flag) {
  return Bundle{Style::kInfo, common::Sprintf("%v", value)};
}

// A transaction's line with `prefix` before its memo mark.
common::Result<Bundle> NewTxBundle(const data::Transaction& tx, std::string_view prefix,
                                   Flag flags);

// Writes the bundle's line: style start, indent, text, line break, reset.
common::Status PrintBundle(const Bundle& bundle, Flag flags);

// Prints the value's line, or its error's text in the info style.
template <typename T>
void Println(const T& value, Flag flags) {
  auto bundle = NewBundle(value, flags);
  if (!bundle) {
    (void)PrintBundle(Bundle{Style::kInfo, bundle.error().Message()}, Default);
    return;
  }
  (void)PrintBundle(*bundle, flags);
}

// Where lines go: standard output by default. `colours` decides whether style sequences are
// written; by default they are when the output is a terminal and TERM is not "dumb".
struct Output {
  std::function<common::Status(std::string_view)> write;
  bool colours = false;
};
// Lines go to a file descriptor, in colour when it is a terminal and TERM is not "dumb".
void SetOutputFd(int fd);
void SetOutput(Output output);

}  // namespace chain::terminal
