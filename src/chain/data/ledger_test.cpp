/*
 * Checks that a ledger reports its type, hash prefix and node type, that its node id and its hash
 * are one object, and that its fields are visited in a fixed order under fixed JSON keys.
 */
#include "chain/data/ledger.h"

#include <gtest/gtest.h>

namespace chain::data {
namespace {

TEST(Ledger, KindPrefixAndHash) {
  Ledger l;
  l.LedgerSequence = 12;
  l.Hash.bytes[0] = 0x5A;
  EXPECT_EQ(l.GetType(), "LedgerMaster");
  EXPECT_EQ(l.Prefix(), HP_LEDGER_MASTER);
  EXPECT_EQ(l.NodeType(), NT_LEDGER);
  EXPECT_EQ(&l.NodeId(), &l.Hash);
  EXPECT_EQ(&l.GetHash(), &l.Hash);
}

TEST(Ledger, HeaderFieldsComeFirstUnderTheirJsonKeys) {
  const Ledger l;
  std::vector<std::string_view> keys;
  ForEachField(l, [&](const auto& desc, const auto&) { keys.push_back(desc.JsonKey()); });
  // The vectors compare by position as well as by name, so moving a field in the ledger's list
  // fails here too.
  EXPECT_EQ(keys,
            (std::vector<std::string_view>{
                "ledger_index", "total_coins", "parent_hash", "transaction_hash", "account_hash",
                "parent_close_time", "close_time", "close_time_resolution", "close_flags", "hash",
                "closed", "accepted", "transactions", "accountState"}));
}

}  // namespace
}  // namespace chain::data
