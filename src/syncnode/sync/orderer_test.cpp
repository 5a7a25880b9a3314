#include "syncnode/sync/orderer.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "kronel/kronel.h"

namespace syncnode::sync {
namespace {

namespace json = boost::json;

// A ledger reply: number n, hash "H<n>", parent hash "H<n-1>" unless given.
json::object ledger(int64_t n, std::string parent = "") {
  json::object l;
  l["parent_hash"] = parent.empty() ? "H" + std::to_string(n - 1) : parent;
  l["ledger_index"] = std::to_string(n);
  l["close_time"] = 1.0;
  json::object b;
  b["ledger"] = std::move(l);
  b["ledger_hash"] = "H" + std::to_string(n);
  b["ledger_index"] = static_cast<double>(n);
  b["validated"] = true;
  return b;
}

std::vector<int64_t> numbers(const Orderer::Released& r) {
  std::vector<int64_t> out;
  for (const auto& b : r.ledgers)
    out.push_back(common::json::ToInt64(b.at("ledger_index")).value());
  return out;
}

using N = std::vector<int64_t>;

TEST(Orderer, ReleasesInAscendingOrder) {
  Orderer o(50, "H50", true);
  EXPECT_EQ(numbers(o.File(ledger(53))), N{});
  EXPECT_EQ(numbers(o.File(ledger(51))), N{51});
  EXPECT_EQ(numbers(o.File(ledger(52))), (N{52, 53}));
  EXPECT_EQ(o.LastIndex(), 53);
  EXPECT_EQ(o.LastHash(), "H53");
  EXPECT_EQ(o.Pending(), 0u);
  // Fetched twice (by stream hash and by number): the late copy is dropped, not kept pending.
  EXPECT_EQ(numbers(o.File(ledger(52))), N{});
  EXPECT_EQ(o.Pending(), 0u);
  // So is a late copy of the last one released, the usual case (announced, then polled).
  EXPECT_EQ(numbers(o.File(ledger(53))), N{});
  EXPECT_EQ(o.Pending(), 0u);
}

// A reply without a numeric "ledger_index" has no place in the order: it is dropped, not taken
// for ledger 0 of an empty store.
TEST(Orderer, ALedgerWithoutANumberIsDropped) {
  for (bool verify : {true, false}) {
    for (json::value index : {json::value(), json::value("0")}) {
      Orderer o(-1, kZeroHash, verify);
      json::object b = ledger(0, kZeroHash);
      if (index.is_null()) {
        b.erase("ledger_index");
      } else {
        b["ledger_index"] = index;
      }
      EXPECT_EQ(numbers(o.File(std::move(b))), N{}) << verify << " " << index;
      EXPECT_EQ(o.Pending(), 0u);
      EXPECT_EQ(o.LastIndex(), -1);
    }
  }
}

// A genuine mismatch stops releasing, with the line at each arrival; without verification the
// ledger goes through.
TEST(Orderer, ParentHashMismatch) {
  Orderer o(50, "H50", true);
  int64_t errors = kronel::Stats.Error.Lines();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(numbers(o.File(ledger(51, "FORK"))), N{});
  // The six operands run together, as the print form writes a text beside a number.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("] block verify error:50H5051H51FORK\n"),
            std::string::npos);
  EXPECT_EQ(numbers(o.File(ledger(52))), N{});
  EXPECT_EQ(kronel::Stats.Error.Lines() - errors, 2);
  EXPECT_EQ(o.LastIndex(), 50);
  EXPECT_EQ(o.Pending(), 2u);
  // A later copy filed under the held number replaces it: the right ledger releases both.
  EXPECT_EQ(numbers(o.File(ledger(51))), (N{51, 52}));
  EXPECT_EQ(o.LastHash(), "H52");

  Orderer unchecked(50, "H50", false);
  EXPECT_EQ(numbers(unchecked.File(ledger(51, "FORK"))), N{51});
}

// With nothing stored the chain starts at ledger 0: its placeholder passes against the all-zero
// start hash, and ledger 1 names it as parent.
TEST(Orderer, EmptyStoreStartsAtLedgerZero) {
  Orderer o(-1, kZeroHash, true);
  EXPECT_EQ(numbers(o.File(ledger(1, kZeroHash))), N{});
  auto zero = o.File(NumberPlaceholder(0));
  ASSERT_EQ(numbers(zero), (N{0, 1}));
  EXPECT_EQ(zero.ledgers[0].at("ledger_hash"), json::value(kZeroHash));
  EXPECT_TRUE(IsPlaceholder(zero.ledgers[0]));
  EXPECT_FALSE(IsPlaceholder(zero.ledgers[1]));

  // A reply without a "ledger" object names no parent, so ledger 0's all-zero hash is not its
  // parent either: it is held.
  Orderer afterZero(0, kZeroHash, true);
  EXPECT_EQ(numbers(afterZero.File(json::object{{"ledger_hash", "H1"}, {"ledger_index", 1.0}})),
            N{});
  EXPECT_EQ(afterZero.LastIndex(), 0);
}

// A failed fetch mid-chain is asked for again instead of holding the pipeline; the real ledger
// then releases what waited behind it. With or without verification, no placeholder but
// ledger 0's is released.
TEST(Orderer, PlaceholderMidChainIsFetchedAgain) {
  for (bool verify : {true, false}) {
    Orderer o(50, "H50", verify);
    EXPECT_EQ(numbers(o.File(ledger(52))), N{});
    auto failed = o.File(NumberPlaceholder(51));
    EXPECT_EQ(numbers(failed), N{});
    EXPECT_EQ(failed.refetch, std::vector<uint64_t>{51});
    EXPECT_EQ(numbers(o.File(ledger(51))), (N{51, 52})) << verify;
  }
  // A hash selector's placeholder carries no number: nothing to release or refetch.
  Orderer empty(-1, kZeroHash, true);
  auto byHash = empty.File(HashPlaceholder("ABCD"));
  EXPECT_EQ(numbers(byHash), N{});
  EXPECT_TRUE(byHash.refetch.empty());
  EXPECT_EQ(empty.Pending(), 0u);
}

}  // namespace
}  // namespace syncnode::sync
