#include "tarsk/node.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

class NodeTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    open();
  }
  // Key i, padded so that key + value is `bytes` long.
  static std::string key(int i) { return common::Sprintf("key%05d", i); }
  common::Status fill(int n, size_t bytes) {
    return db_->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("b"));
      for (int i = 0; i < n; i++) TRY(b->Put(key(i), std::string(bytes - key(i).size(), 'v')));
      return common::Ok();
    });
  }
  // The element counts of the bucket's root's children (the root's own count when a leaf).
  std::vector<int> shape() {
    auto tx = begin(false);
    PageView root = tx->TestOnlyPage(tx->Bucket("b")->Root());
    if (root.IsLeaf()) return {-int(root.Count())};
    std::vector<int> counts;
    for (size_t i = 0; i < root.Count(); i++) {
      counts.push_back(tx->TestOnlyPage(root.Branch(i).child).Count());
    }
    return counts;
  }
};

// 100 inodes of 100 bytes, page 4096, fill 0.5: pieces cut at 2048 bytes.
TEST_F(NodeTest, SplitExample) {
  ASSERT_TRUE(fill(100, 100));
  EXPECT_EQ(shape(), (std::vector<int>{17, 17, 17, 17, 32}));
  auto tx = begin(false);
  BucketStats s = tx->Bucket("b")->Stats();
  EXPECT_EQ(s.BranchPageN, 1);
  EXPECT_EQ(s.LeafPageN, 5);
  EXPECT_EQ(s.Depth, 2);
  EXPECT_EQ(s.LeafInuse, 4 * 1988 + 3728);
  EXPECT_EQ(s.BranchInuse, 16 + 5 * 16 + 5 * 8);
  // Branch keys are the first keys of their children.
  PageView root = tx->TestOnlyPage(tx->Bucket("b")->Root());
  for (size_t i = 0; i < root.Count(); i++) {
    EXPECT_EQ(AsText(root.Branch(i).key), key(int(i) * 17));
  }
}

// A fill percent outside [0.1, 1.0] splits as the nearer bound; one that is not a number
// compares as neither and splits as the lowest.
TEST_F(NodeTest, FillPercentOutOfBoundsSplitsAsTheBound) {
  auto shapeWith = [&](double fill) {
    std::filesystem::remove(path_);
    open();
    EXPECT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucket("b"));
      b->FillPercent = fill;
      for (int i = 0; i < 100; i++) TRY(b->Put(key(i), std::string(100 - key(i).size(), 'v')));
      return common::Ok();
    }));
    return shape();
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<int> low = shapeWith(0.1), high = shapeWith(1.0);
  // Pieces of three (16 + 3 * 100 bytes, below 409) until the rest fits a page.
  EXPECT_EQ(low, [] {
    std::vector<int> v(22, 3);
    v.push_back(34);
    return v;
  }());
  EXPECT_EQ(high, (std::vector<int>{35, 35, 30}));
  struct {
    double fill;
    const std::vector<int>& want;
  } cases[] = {{0, low}, {-inf, low}, {std::nan(""), low}, {2, high}, {inf, high}};
  for (const auto& c : cases) EXPECT_EQ(shapeWith(c.fill), c.want) << c.fill;
}

// Pieces at the edges of the split rules, each with its element counts (a negative count is a
// leaf root): a piece that reaches the threshold exactly keeps its last inode; a node of exactly
// one page is split; four inodes of exactly one page are not split.
TEST_F(NodeTest, SplitsAtExactSizes) {
  struct {
    const char* name;
    int n;
    size_t bytes;  // key + value
    std::vector<int> want;
  } cases[] = {
      // 16 + 16 * (16 + 111) = 2048: the sixteenth inode ends the first piece at the threshold.
      {"piece ends at the threshold", 40, 111, {16, 24}},
      // 16 + 5 * (16 + 800) = 4096.
      {"node of exactly one page", 5, 800, {2, 3}},
      // 16 + 4 * (16 + 1004) = 4096.
      {"four inodes of exactly one page", 4, 1004, {-4}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    open();
    ASSERT_TRUE(fill(c.n, c.bytes)) << c.name;
    EXPECT_EQ(shape(), c.want) << c.name;
    expectConsistent();
  }
  // An image of exactly one page takes floor(4096 / 4096) + 1 = 2 pages.
  auto tx = begin(false);
  EXPECT_EQ(tx->TestOnlyPage(tx->Bucket("b")->Root()).Header().overflow, 1u);
}

TEST_F(NodeTest, SplitIndexKeepsTwoInodesFirstAndThreeAfter) {
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucket("b");
  Node n(b);
  n.isLeaf = true;
  std::string big(3000, 'x');
  for (int i = 0; i < 6; i++) n.inodes.push_back({0, 0, AsBytes("k"), AsBytes(big)});
  auto [index, size] = n.splitIndex(100);
  EXPECT_EQ(index, 2u);  // the first two are kept whatever their size
  EXPECT_EQ(size, 16 + 2 * (16 + 1 + 3000u));
  auto pieces = n.split(4096);
  std::vector<size_t> counts;
  for (Node* p : pieces) counts.push_back(p->inodes.size());
  // Every piece but the last is cut at the threshold; the last has at most 4 inodes.
  EXPECT_EQ(counts, (std::vector<size_t>{2, 4}));

  // Small inodes up to the last three: the walk stops there, under the threshold, and the rest
  // keeps three inodes.
  Node m(b);
  m.isLeaf = true;
  for (int i = 0; i < 3; i++) m.inodes.push_back({0, 0, AsBytes("k"), AsBytes("v")});
  for (int i = 0; i < 2; i++) m.inodes.push_back({0, 0, AsBytes("k"), AsBytes(big)});
  EXPECT_EQ(m.splitIndex(2048).first, 2u);
}

TEST_F(NodeTest, FourLargeInodesUseOverflowPages) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int i = 0; i < 4; i++) TRY(b->Put(key(i), std::string(3000, 'v')));
    return common::Ok();
  }));
  auto tx = begin(false);
  PageView root = tx->TestOnlyPage(tx->Bucket("b")->Root());
  EXPECT_TRUE(root.IsLeaf());
  EXPECT_EQ(root.Count(), 4);
  EXPECT_EQ(root.Header().overflow, 2u);  // 16 + 4 * (16 + 8 + 3000) bytes
  BucketStats s = tx->Bucket("b")->Stats();
  EXPECT_EQ(s.LeafOverflowN, 2);
  EXPECT_EQ(s.LeafAlloc, 3 * 4096);
  tx.reset();
  expectConsistent();
}

// Each element finds its key by a 32-bit offset: a leaf of a few values near the largest size,
// whose last keys would lie 4 GiB or more past their elements, is refused before a page is
// taken for it, instead of being written with its offsets cut short. The values are views of
// address space that is never read.
TEST_F(NodeTest, PageBeyondThirtyTwoBitOffsetsIsRefused) {
  const size_t span = MaxValueSize;
  void* space = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  const uint8_t* base = static_cast<const uint8_t*>(space);
  struct {
    const char* name;
    std::vector<size_t> values;  // value sizes; keys are one byte
    const char* want;
  } cases[] = {
      // Element 2's key: 16 + 2 * (1 + 2^31 - 2) = 2^32 + 14 bytes past it.
      {"two largest values and a small one", {span, span, 1},
       "spill: page too large: the key of element 2 lies 4294967310 bytes past it"},
      // Element 3's key: 16 + 3 * (1 + 1.5 GiB).
      {"four values of 1.5 GiB", {3u << 29, 3u << 29, 3u << 29, 3u << 29},
       "spill: page too large: the key of element 3 lies 4831838227 bytes past it"},
  };
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucket("b");
  static const char kKeys[] = "abcd";
  for (const auto& c : cases) {
    Node n(b);
    n.isLeaf = true;
    for (size_t i = 0; i < c.values.size(); i++) {
      n.inodes.push_back({0, 0, ByteView(reinterpret_cast<const uint8_t*>(kKeys + i), 1),
                          ByteView(base, c.values[i])});
    }
    int64_t pages = tx->Stats().PageCount;
    auto st = n.spill();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(tx->Stats().PageCount, pages) << c.name;
  }
  ::munmap(space, span);
}

// Deleting every key of a leaf removes it from its parent.
TEST_F(NodeTest, EmptiedLeafLeavesItsParent) {
  ASSERT_TRUE(fill(100, 100));
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    for (int i = 17; i < 34; i++) TRY(tx.Bucket("b")->Delete(key(i)));
    return common::Ok();
  }));
  EXPECT_EQ(shape(), (std::vector<int>{17, 17, 17, 32}));
  expectConsistent();
}

// A root branch left with one child collapses into it.
TEST_F(NodeTest, RootWithOneChildCollapses) {
  ASSERT_TRUE(fill(100, 100));
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    for (int i = 17; i < 100; i++) TRY(tx.Bucket("b")->Delete(key(i)));
    return common::Ok();
  }));
  EXPECT_EQ(shape(), (std::vector<int>{-17}));  // a leaf root of 17
  expectConsistent();
}

TEST_F(NodeTest, SmallLeafMergesWithASibling) {
  struct {
    const char* name;
    std::vector<int> deleted;
    std::vector<int> want;
    int n = 100;
    size_t bytes = 100;  // key + value
  } cases[] = {
      // Down to 8 inodes (944 bytes <= 1024): merges into its left sibling.
      {"middle leaf shrinks", {17, 18, 19, 20, 21, 22, 23, 24, 25}, {25, 17, 17, 32}},
      // The first child takes in its right sibling.
      {"first leaf shrinks", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {25, 17, 17, 32}},
      // Lost keys but still above a quarter page: unchanged.
      {"still large", {17, 18}, {17, 15, 17, 17, 32}},
      // Leaves of 18 inodes of 112 bytes; down to 9 inodes, 16 + 9 * 112 = 1024 bytes: a
      // quarter page exactly is small enough to merge.
      {"down to a quarter page", {18, 19, 20, 21, 22, 23, 24, 25, 26}, {27, 18, 18, 28}, 100, 96},
      // Leaves of two inodes of 1116 bytes (four in the last); one left is above a quarter page,
      // but a single key.
      {"down to one large key", {2}, {3, 2, 4}, 10, 1100},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    open();
    ASSERT_TRUE(fill(c.n, c.bytes));
    ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
      for (int i : c.deleted) TRY(tx.Bucket("b")->Delete(key(i)));
      return common::Ok();
    }));
    EXPECT_EQ(shape(), c.want) << c.name;
    expectConsistent();
  }
}

}  // namespace
}  // namespace tarsk
