/*
 * Checks the walk, the count and the text form of an inner node through small nodes with a few
 * filled branches.
 */
#include "chain/data/inner_node.h"

#include <gtest/gtest.h>

#include <vector>

namespace chain::data {
namespace {

// The fill values passed in are above zero, so the result is never the zero hash that marks an
// empty branch.
Hash256 hashOf(uint8_t fill) {
  Hash256 h;
  h.bytes.fill(fill);
  return h;
}

TEST(InnerNode, CountsAndWalksOnlyFilledBranches) {
  InnerNode node;
  node.Type = NT_ACCOUNT_NODE;
  node.Children[0] = hashOf(0x01);
  // Branches 0 and 15 are the two ends of the range, so a loop that starts late or stops early
  // fails here.
  node.Children[15] = hashOf(0x0F);
  EXPECT_EQ(node.Count(), 2);

  std::vector<int> seen;
  ASSERT_TRUE(node.Each([&](int branch, const Hash256& child) -> common::Status {
                    EXPECT_EQ(child, node.Children[branch]);
                    seen.push_back(branch);
                    return common::Ok();
                  })
                  .has_value());
  EXPECT_EQ(seen, (std::vector<int>{0, 15}));
}

TEST(InnerNode, WalkStopsAtTheFirstError) {
  InnerNode node;
  node.Children[3] = hashOf(3);
  node.Children[7] = hashOf(7);
  // Branch 9 lies behind the failing branch 7 and must not appear in seen.
  node.Children[9] = hashOf(9);
  std::vector<int> seen;
  auto st = node.Each([&](int branch, const Hash256&) -> common::Status {
    seen.push_back(branch);
    if (branch == 7) return common::Fail("stop at 7");
    return common::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "stop at 7");
  EXPECT_EQ(seen, (std::vector<int>{3, 7}));
}

TEST(InnerNode, Text) {
  InnerNode empty;
  empty.Type = NT_TRANSACTION_NODE;
  EXPECT_EQ(empty.String(), "Transaction Node: []");

  InnerNode node;
  node.Type = NT_ACCOUNT_NODE;
  node.Children[2] = hashOf(0xAA);
  node.Children[5] = hashOf(0x0B);
  EXPECT_EQ(node.String(),
            "Account Node: [" + hashOf(0xAA).String() + "," + hashOf(0x0B).String() + "]");

  InnerNode odd;
  // Code 9 has no type text, so the output begins directly with the colon.
  odd.Type = static_cast<NodeType>(9);
  EXPECT_EQ(odd.String(), ": []");
}

}  // namespace
}  // namespace chain::data
