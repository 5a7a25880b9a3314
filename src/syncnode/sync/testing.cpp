/*
 * Serves a simulated chain whose transactions are computed on request, not stored: a transaction
 * hash is simply its ledger number and position written in hex. Start launches the simulator, then
 * installs the "ledger" and "tx" handlers. The first lists a ledger's hashes through TxHashes; the
 * second turns such a hash back into ledger and position through decodeTx. TxHash and decodeTx
 * must therefore agree on one layout, and both handlers read the same fixed transaction count per
 * ledger.
 */
#include "syncnode/sync/testing.h"

#include <boost/json/array.hpp>
#include <charconv>

#include "chain/data/ledger.h"
#include "common/format.h"
#include "common/json/json.h"

namespace syncnode::sync::testing {

namespace {

const chainsim::CommandError kLedgerNotFound{"lgrNotFound", 21, "ledgerNotFound"};
const chainsim::CommandError kTxNotFound{"txnNotFound", 29, "Transaction not found."};
const chainsim::CommandError kInvalidParams{"invalidParams", 31, "Invalid parameters."};

// The ledger and position a transaction hash stands for: the low 48 bits hold the ledger, the
// next 16 the position.
std::optional<std::pair<uint32_t, int>> decodeTx(std::string_view h) {
  if (h.size() != 64 || h.find_first_not_of('0') < 48) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(h.data() + 48, h.data() + 64, v, 16);
  // Parsing stops without an error at a character that is no hex digit, so the end check is what
  // rejects a hash with a malformed tail.
  if (ec != std::errc() || end != h.data() + 64) return std::nullopt;
  uint64_t ledger = v & 0xFFFFFFFFFFFF;
  // 48 bits can exceed a ledger number; without this check 0x100000001 would be cut down to ledger
  // 1.
  if (ledger > UINT32_MAX) return std::nullopt;
  return std::make_pair(static_cast<uint32_t>(ledger), static_cast<int>(v >> 48));
}

}  // namespace

common::Result<std::unique_ptr<TxChain>> TxChain::Start(uint32_t ledgers, int txPerLedger,
                                                        chainsim::Scenario scenario) {
  // The argument replaces whatever ledger count the caller's scenario carries.
  scenario.ledgers = ledgers;
  auto sim = TRY(chainsim::Simulator::Start({}, std::move(scenario)));
  std::unique_ptr<TxChain> chain(new TxChain(std::move(sim), txPerLedger));
  chain->registerCommands();
  return chain;
}

// Ledger 258 at position 3 gives 48 zeros, then "0003", then "000000000102". The position must lie
// in 0..65535 to fill exactly four digits, since decodeTx accepts only 64 characters.
std::string TxChain::TxHash(uint32_t ledger, int position) {
  return common::Sprintf("%048X%04X%012X", 0, position, ledger);
}

std::vector<std::string> TxChain::TxHashes(uint32_t n) const {
  std::vector<std::string> hashes;
  for (int i = 0; i < txPerLedger_; ++i) hashes.push_back(TxHash(n, i));
  return hashes;
}

// Returns an empty string when the chain has no ledger n.
std::string TxChain::LedgerHash(uint32_t n) const {
  auto l = sim_->chain().ByIndex(n);
  return l ? l->Hash.String() : std::string();
}

// The handlers keep raw pointers to this object and its chain. Start builds the object on the
// heap, so handing over the unique_ptr leaves its address unchanged.
void TxChain::registerCommands() {
  chainsim::Chain* chain = &sim_->chain();
  TxChain* self = this;
  sim_->server().Handle("ledger",
                        [chain, self](const chainsim::RequestContext& ctx) -> chainsim::Outcome {
                          std::optional<chain::data::Ledger> l;
                          // A hash takes precedence over an index when both are given; with
                          // neither, the latest ledger is served.
                          if (auto* hash = ctx.request.if_contains("ledger_hash")) {
                            if (!hash->is_string()) return kInvalidParams;
                            auto h = chain::data::NewHash256(std::string_view(hash->get_string()));
                            if (!h) return kInvalidParams;
                            l = chain->ByHash(*h);
                          } else if (auto* index = ctx.request.if_contains("ledger_index")) {
                            auto n = common::json::ToUint64(*index);
                            if (!n || *n > UINT32_MAX) return kInvalidParams;
                            l = chain->ByIndex(static_cast<uint32_t>(*n));
                          } else {
                            l = chain->ByIndex(chain->Latest());
                          }
                          if (!l) return kLedgerNotFound;
                          auto header = chainsim::Chain::HeaderJSON(*l);
                          boost::json::array txs;
                          for (auto& h : self->TxHashes(l->LedgerSequence)) txs.emplace_back(h);
                          header["transactions"] = std::move(txs);
                          return boost::json::object{{"ledger", std::move(header)},
                                                     {"ledger_hash", l->Hash.String()},
                                                     {"ledger_index", l->LedgerSequence},
                                                     {"validated", true}};
                        });
  sim_->server().Handle("tx",
                        [chain, self](const chainsim::RequestContext& ctx) -> chainsim::Outcome {
                          auto* hash = ctx.request.if_contains("transaction");
                          if (hash == nullptr || !hash->is_string()) return kInvalidParams;
                          std::string_view h(hash->get_string());
                          auto where = decodeTx(h);
                          // Positions count from 0, so with 3 transactions per ledger position 3
                          // is already unknown. Undecodable strings also end here, as not found
                          // rather than invalid parameters.
                          if (!where || where->second >= self->txPerLedger_ || where->first == 0 ||
                              where->first > chain->Latest()) {
                            return kTxNotFound;
                          }
                          return boost::json::object{
                              {"hash", h},
                              {"ledger_index", where->first},
                              {"TransactionType", "Payment"},
                              {"meta", boost::json::object{{"TransactionIndex", where->second},
                                                           {"TransactionResult", "tesSUCCESS"}}},
                              {"validated", true}};
                        });
}

}  // namespace syncnode::sync::testing
