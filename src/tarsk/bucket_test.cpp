#include "tarsk/bucket.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

using testing::Str;

class BucketTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    open();
  }
  // The stored value of top-level key name, as the root bucket holds it.
  std::vector<uint8_t> rawValue(std::string_view name) {
    auto tx = begin(false);
    auto c = tx->Cursor();
    Entry e = c.Seek(name);
    EXPECT_TRUE(e.isBucket);
    // A nested bucket's value is hidden from callers; read the element itself.
    PageView root = tx->TestOnlyPage(db_->TestOnlyMeta()->root.root);
    for (size_t i = 0; i < root.Count(); i++) {
      LeafElement le = root.Leaf(i);
      if (AsText(le.key) == name) return {le.value.begin(), le.value.end()};
    }
    return {};
  }
  // "paged": 200 keys k000.. over several pages and a nested bucket "sub"; "inline": key k000.
  void makePagedAndInline() {
    ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
      auto paged = TRY(tx.CreateBucket("paged"));
      for (int i = 0; i < 200; i++)
        TRY(paged->Put(common::Sprintf("k%03d", i), std::string(50, 'v')));
      TRY(paged->CreateBucket("sub"));
      auto inl = TRY(tx.CreateBucket("inline"));
      return inl->Put("k000", "v");
    }));
  }
  // Runs body with each of those buckets, in a reader and in a writer.
  template <class Body>
  void forEachKind(Body body) {
    for (bool writable : {false, true}) {
      for (const char* name : {"paged", "inline"}) {
        SCOPED_TRACE(std::string(writable ? "writer, " : "reader, ") + name);
        auto tx = begin(writable);
        Bucket* b = tx->Bucket(name);
        ASSERT_NE(b, nullptr);
        body(*tx, b);
      }
    }
  }
};

// Which error a call returns when several apply: the transaction checks come first.
TEST_F(BucketTest, PutCheckOrder) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    TRY(b->CreateBucket("sub"));
    return b->Put("plain", "v");
  }));
  std::string big(MaxKeySize + 1, 'k');
  // Only the length of a value is looked at before it is refused: a view of one byte's address
  // stands for a value longer than the longest allowed.
  static const uint8_t byte = 'v';
  const ByteView small(&byte, 1), huge(&byte, MaxValueSize + 1);
  struct {
    const char* name;
    bool writable;
    bool endFirst;
    std::string key;
    ByteView value;
    const char* want;
  } cases[] = {
      {"read tx, empty key", false, false, "", small, "tx not writable"},
      {"ended tx, empty key", true, true, "", small, "tx closed"},
      {"empty key", true, false, "", huge, "key required"},
      {"key too large", true, false, big, huge, "key too large"},
      {"value too large", true, false, "sub", huge, "value too large"},
      {"key holding a bucket", true, false, "sub", small, "incompatible value"},
  };
  for (const auto& c : cases) {
    auto tx = begin(c.writable);
    Bucket* b = tx->Bucket("b");
    if (c.endFirst) {
      ASSERT_TRUE(tx->Rollback());
    }
    auto st = b->Put(AsBytes(c.key), c.value);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  auto tx = begin(true);
  EXPECT_TRUE(tx->Bucket("b")->Put(AsBytes(std::string(MaxKeySize, 'k')), AsBytes("v")));
}

// A bucket outlives its transaction: once the transaction has ended, every operation reports
// "tx closed" or finds nothing, whether the bucket lies on pages of its own or inline, and
// whatever mapping the transaction read it from is gone.
TEST_F(BucketTest, EndedTransactionsBucketsFindNothing) {
  makePagedAndInline();
  forEachKind([&](Tx& tx, Bucket* b) {
    ASSERT_TRUE(tx.Rollback());
    // Closing the store drops the mapping the transaction read from.
    ASSERT_TRUE(db_->Close());

    EXPECT_EQ(Str(b->Get("k000")), "<null>");
    EXPECT_TRUE(b->Put("k000", "v").error().Is(ErrTxClosed));
    EXPECT_TRUE(b->Delete("k000").error().Is(ErrTxClosed));
    EXPECT_EQ(b->NestedBucket("sub"), nullptr);
    EXPECT_TRUE(b->CreateBucket("new").error().Is(ErrTxClosed));
    EXPECT_TRUE(b->DeleteBucket("sub").error().Is(ErrTxClosed));
    EXPECT_TRUE(b->NextSequence().error().Is(ErrTxClosed));
    EXPECT_TRUE(b->ForEach([](ByteView, std::optional<ByteView>) { return common::Ok(); })
                    .error()
                    .Is(ErrTxClosed));
    BucketStats s = b->Stats();
    EXPECT_EQ(s.KeyN, 0);
    EXPECT_EQ(s.LeafPageN + s.BranchPageN + s.InlineBucketN, 0);
    auto c = b->Cursor();
    EXPECT_FALSE(c.First());
    open();
  });
}

// Every lookup counts the cursor it searches with, whether the bucket lies on pages or inline,
// in a reader or a writer, found or not.
TEST_F(BucketTest, EveryGetCountsACursor) {
  makePagedAndInline();
  forEachKind([](Tx& tx, Bucket* b) {
    int64_t before = tx.Stats().CursorCount;
    EXPECT_TRUE(b->Get("k000"));
    EXPECT_FALSE(b->Get("absent"));
    EXPECT_EQ(tx.Stats().CursorCount - before, 2);
  });
}

// A reader searches for a bucket at every lookup; a writer only until the bucket is open.
TEST_F(BucketTest, BucketLookupsCountTheirSearches) {
  makePagedAndInline();
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writer" : "reader");
    auto tx = begin(writable);
    int64_t before = tx->Stats().CursorCount;
    for (int i = 0; i < 3; i++) {
      Bucket* paged = tx->Bucket("paged");
      ASSERT_NE(paged, nullptr);
      ASSERT_NE(paged->NestedBucket("sub"), nullptr);
    }
    EXPECT_EQ(tx->Stats().CursorCount - before, writable ? 2 : 6);
    before = tx->Stats().CursorCount;
    int visited = 0;
    ASSERT_TRUE(tx->ForEach([&](ByteView, Bucket* b) -> common::Status {
      visited += b != nullptr;
      return common::Ok();
    }));
    EXPECT_EQ(visited, 2);
    // The walk's cursor, then one search per bucket not yet open ("inline" in a writer).
    EXPECT_EQ(tx->Stats().CursorCount - before, writable ? 2 : 3);
  }
}

TEST_F(BucketTest, BucketAndValueKeysDoNotMix) {
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucket("b");
  ASSERT_TRUE(b->CreateBucket("sub"));
  ASSERT_TRUE(b->Put("plain", "v"));
  EXPECT_FALSE(b->Get("sub"));  // a nested bucket has no value
  EXPECT_EQ(b->NestedBucket("plain"), nullptr);
  EXPECT_EQ(b->CreateBucket("plain").error().Message(), "incompatible value");
  EXPECT_EQ(b->CreateBucket("sub").error().Message(), "bucket already exists");
  EXPECT_EQ(b->CreateBucket("").error().Message(), "bucket name required");
  EXPECT_EQ(b->DeleteBucket("plain").error().Message(), "incompatible value");
  EXPECT_EQ(b->DeleteBucket("nope").error().Message(), "bucket not found");
  EXPECT_EQ(tx->CreateBucket("b").error().Message(), "bucket already exists");
  ASSERT_TRUE(tx->Commit());
  // Read from the committed pages, a nested bucket has no value either.
  auto rtx = begin(false);
  EXPECT_FALSE(rtx->Bucket("b")->Get("sub"));
  EXPECT_EQ(Str(rtx->Bucket("b")->Get("plain")), "v");
}

// A bucket deleted and made again in one transaction starts empty.
TEST_F(BucketTest, BucketDeletedAndMadeAgainStartsEmpty) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    return b->Put("old", "1");
  }));
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    TRY(tx.Bucket("b")->Put("old", "2"));
    TRY(tx.DeleteBucket("b"));
    auto b = TRY(tx.CreateBucket("b"));
    EXPECT_FALSE(b->Get("old"));
    return b->Put("new", "1");
  }));
  auto tx = begin(false);
  EXPECT_FALSE(tx->Bucket("b")->Get("old"));
  EXPECT_EQ(Str(tx->Bucket("b")->Get("new")), "1");
  tx.reset();
  expectConsistent();
}

// Delete refuses when the first key at or after the one asked for holds a bucket, even if the
// key itself is absent.
TEST_F(BucketTest, DeleteRefusesAtABucketKey) {
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucket("b");
  ASSERT_TRUE(b->Put("a", "1"));
  ASSERT_TRUE(b->CreateBucket("c"));
  EXPECT_EQ(b->Delete("c").error().Message(), "incompatible value");
  EXPECT_EQ(b->Delete("b").error().Message(), "incompatible value");  // absent; next is "c"
  EXPECT_TRUE(b->Delete("d"));                                        // absent; nothing after
  EXPECT_TRUE(b->Delete("a"));
  EXPECT_FALSE(b->Get("a"));
  EXPECT_NE(b->NestedBucket("c"), nullptr);
}

TEST_F(BucketTest, CreateBucketIfNotExistsReturnsTheSameBucket) {
  {
    auto tx = begin(true);
    Bucket* a = *tx->CreateBucketIfNotExists("b");
    Bucket* again = *tx->CreateBucketIfNotExists("b");
    EXPECT_EQ(a, again);
    ASSERT_TRUE(a->Put("k", "v"));
    ASSERT_TRUE(tx->Commit());
  }
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucketIfNotExists("b");
  EXPECT_EQ(Str(b->Get("k")), "v");
  ASSERT_TRUE(b->Put("plain", "x"));
  EXPECT_EQ(b->CreateBucketIfNotExists("plain").error().Message(), "incompatible value");
}

TEST_F(BucketTest, SmallBucketIsStoredInline) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    TRY(b->Put("ab", "xyz"));
    return b->Put("c", "");
  }));
  auto raw = rawValue("b");
  // header, leaf page header, two elements with their bytes
  EXPECT_EQ(raw.size(), 16u + 16 + (16 + 2 + 3) + (16 + 1 + 0));
  EXPECT_EQ(BucketHeader::Decode(raw.data()).root, 0u);
  auto tx = begin(false);
  Bucket* b = tx->Bucket("b");
  EXPECT_EQ(b->Root(), 0u);
  EXPECT_EQ(Str(b->Get("ab")), "xyz");
  ASSERT_TRUE(b->Get("c"));
  EXPECT_TRUE(b->Get("c")->empty());  // an empty value is not an absent one
  BucketStats s = b->Stats();
  EXPECT_EQ(s.InlineBucketN, 1);
  EXPECT_EQ(s.KeyN, 2);
  EXPECT_EQ(s.InlineBucketInuse, 16 + 2 * 16 + 5 + 1);  // the image without the header
}

TEST_F(BucketTest, NewEmptyBucketValueIs32Bytes) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    TRY(tx.CreateBucket("e"));
    return common::Ok();
  }));
  auto raw = rawValue("e");
  std::vector<uint8_t> want(32, 0);
  want[24] = kLeafPageFlag;
  EXPECT_EQ(raw, want);
}

// Inline while it fits in a quarter page; pages of its own when it grows; inline again (pages
// freed) when it shrinks.
TEST_F(BucketTest, InlineLimitBothWays) {
  const size_t quarter = 4096 / 4;
  auto fill = [&](size_t n) {
    return db_->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("b"));
      for (size_t i = 0; i < n; i++)
        TRY(b->Put("k" + std::to_string(100 + i), std::string(40, 'v')));
      return common::Ok();
    });
  };
  // 16 + n * (16 + 4 + 40) <= 1024 for n = 16, not for n = 17.
  ASSERT_EQ(16 + 16 * 60, 976);
  ASSERT_GT(16 + 17 * 60, int(quarter));
  ASSERT_TRUE(fill(16));
  EXPECT_EQ(begin(false)->Bucket("b")->Root(), 0u);
  ASSERT_TRUE(fill(17));
  pgid own = begin(false)->Bucket("b")->Root();
  EXPECT_NE(own, 0u);
  expectConsistent();

  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("b")->Delete("k116"); }));
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("b")->Root(), 0u);
  EXPECT_TRUE(db_->TestOnlyFreelist().Freed(own));
  EXPECT_EQ(Str(tx->Bucket("b")->Get("k115")), std::string(40, 'v'));
  tx.reset();
  expectConsistent();

  // Exactly a quarter page is still inline: 16 + 16 * (16 + 4 + 43) = 1024.
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("exact"));
    for (int i = 0; i < 16; i++) TRY(b->Put("k" + std::to_string(100 + i), std::string(43, 'v')));
    return common::Ok();
  }));
  EXPECT_EQ(begin(false)->Bucket("exact")->Root(), 0u);
}

TEST_F(BucketTest, BucketHoldingABucketIsNeverInline) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("outer"));
    auto inner = TRY(b->CreateBucket("inner"));
    return inner->Put("k", "v");
  }));
  auto tx = begin(false);
  Bucket* outer = tx->Bucket("outer");
  EXPECT_NE(outer->Root(), 0u);
  EXPECT_EQ(outer->NestedBucket("inner")->Root(), 0u);
  EXPECT_EQ(Str(outer->NestedBucket("inner")->Get("k")), "v");
  BucketStats s = outer->Stats();
  EXPECT_EQ(s.BucketN, 2);
  EXPECT_EQ(s.InlineBucketN, 1);
  EXPECT_EQ(s.LeafPageN, 1);
  EXPECT_EQ(s.KeyN, 2);
  EXPECT_EQ(s.Depth, 2);  // the outer leaf, then the inline bucket's
}

TEST_F(BucketTest, SequencesSurviveCommit) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    EXPECT_EQ(*b->NextSequence(), 1u);
    EXPECT_EQ(*b->NextSequence(), 2u);
    TRY(b->SetSequence(10));
    EXPECT_EQ(*b->NextSequence(), 11u);
    return common::Ok();
  }));
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("b")->Sequence(), 11u);
  EXPECT_EQ(tx->Bucket("b")->NextSequence().error().Message(), "tx not writable");
  tx.reset();
  // A sequence change alone is written.
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("b")->SetSequence(40); }));
  EXPECT_EQ(begin(false)->Bucket("b")->Sequence(), 40u);
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    EXPECT_EQ(TRY(tx.Bucket("b")->NextSequence()), 41u);
    return common::Ok();
  }));
  EXPECT_EQ(begin(false)->Bucket("b")->Sequence(), 41u);
}

TEST_F(BucketTest, DeleteBucketFreesEveryNestedPage) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto top = TRY(tx.CreateBucket("top"));
    for (int i = 0; i < 3; i++) {
      auto mid = TRY(top->CreateBucket("mid" + std::to_string(i)));
      auto leaf = TRY(mid->CreateBucket("leaf"));
      for (int k = 0; k < 200; k++)
        TRY(leaf->Put("key" + std::to_string(k), std::string(100, 'x')));
      TRY(mid->Put("plain", "p"));
    }
    return common::Ok();
  }));
  auto used = db_->TestOnlyMeta()->pgid;
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.DeleteBucket("top"); }));
  expectConsistent();
  auto tx = begin(false);
  EXPECT_EQ(tx->Bucket("top"), nullptr);
  // Nearly every page below the old high-water mark is free now.
  EXPECT_GT(db_->TestOnlyFreelist().Count() + 6, used - 4);
}

// A bucket whose tree the transaction has already changed (its root branch and a leaf are nodes
// now, not pages) frees every page of that tree when it is deleted.
TEST_F(BucketTest, DeleteBucketChangedInTheSameTransactionFreesItsPages) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    for (int k = 0; k < 200; k++) TRY(b->Put("key" + std::to_string(k), std::string(100, 'x')));
    return common::Ok();
  }));
  {
    auto tx = begin(false);
    ASSERT_TRUE(tx->TestOnlyPage(tx->Bucket("b")->Root()).IsBranch());
  }
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    TRY(tx.Bucket("b")->Put("key100", "changed"));
    return tx.DeleteBucket("b");
  }));
  expectConsistent();
}

// A damaged file whose bucket "a" holds a nested bucket "x" with a's own root page: the walks
// that descend into nested buckets report the damage instead of descending for ever, and the
// writer that met it cannot commit.
TEST_F(BucketTest, BucketNestedInItselfIsDamage) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto a = TRY(tx.CreateBucket("a"));
    auto x = TRY(a->CreateBucket("x"));
    for (int k = 0; k < 100; k++) TRY(x->Put("key" + std::to_string(k), std::string(60, 'x')));
    return common::Ok();
  }));
  pgid root;
  size_t at = 0;
  {
    auto tx = begin(false);
    root = tx->Bucket("a")->Root();
    PageView page = tx->TestOnlyPage(root);
    ASSERT_TRUE(page.IsLeaf());
    ASSERT_EQ(page.Count(), 1);
    at = size_t(page.Leaf(0).value.data() - page.data);  // x's bucket header
  }
  db_.reset();
  auto img = readFile();
  Store<uint64_t>(&img[root * 4096 + at], root);
  writeFile(img);
  open();
  const std::string want = common::Sprintf(
      "page %d: nested bucket \"x\" has the root of a bucket it is inside: corrupt store", root);
  {
    auto tx = begin(false);
    BucketStats st = tx->Bucket("a")->Stats();
    EXPECT_EQ(st.BucketN, 1);
    ASSERT_TRUE(tx->Damage().has_value());
    EXPECT_EQ(tx->Damage()->Message(), want);
  }
  for (const char* name : {"a", "x"}) {
    auto tx = begin(true);
    auto st = std::string(name) == "a" ? tx->DeleteBucket(name) : tx->Bucket("a")->DeleteBucket(name);
    ASSERT_FALSE(st) << name;
    // Deleting "a" meets the damage one level down, in its nested bucket.
    EXPECT_EQ(st.error().Message(), (std::string(name) == "a" ? "delete bucket: " : "") + want);
    auto committed = tx->Commit();
    ASSERT_FALSE(committed) << name;
    EXPECT_EQ(committed.error().Message(), want) << name;
  }
  db_.reset();
  EXPECT_EQ(readFile(), img);
}

TEST_F(BucketTest, ForEachVisitsKeysInOrderWithBucketsValueless) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    TRY(b->Put("c", "3"));
    TRY(b->Put("a", "1"));
    TRY(b->CreateBucket("b"));
    return common::Ok();
  }));
  auto tx = begin(false);
  std::string seen;
  ASSERT_TRUE(tx->Bucket("b")->ForEach([&](ByteView k, std::optional<ByteView> v) {
    seen += std::string(AsText(k)) + "=" + Str(v) + ";";
    return common::Ok();
  }));
  EXPECT_EQ(seen, "a=1;b=<null>;c=3;");
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(tx->Bucket("b"), nullptr);
}

TEST_F(BucketTest, PutCopiesTheCallersBytes) {
  auto tx = begin(true);
  Bucket* b = *tx->CreateBucket("b");
  std::string key = "key", value = "value";
  ASSERT_TRUE(b->Put(key, value));
  key[0] = 'X';
  value[0] = 'X';
  EXPECT_EQ(Str(b->Get("key")), "value");
}

}  // namespace
}  // namespace tarsk
