/*
 * Exercises cursor moves, seeks and deletes against real stores, from an empty bucket to a tree
 * deeper than the path a cursor keeps inline. The tests commit their data first, then open a
 * reader or a writer and compare what the cursor yields, rendered as text, with literal strings,
 * the inserted list or an ordered map kept as a model. Writers matter because their leaves can be
 * changed or emptied in memory before commit, a state a reader does not meet. Several tests also
 * check where the cursor stands after a move found nothing, since the next Prev, Next or Delete
 * depends on that.
 */
#include "tarsk/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

std::string Show(const Entry& e) {
  if (!e) return "<none>";
  return std::string(AsText(e.key)) + (e.isBucket ? "/" : "=" + std::string(AsText(e.value)));
}

// Each test starts with an open store. Data goes in through put, which commits a transaction of
// its own, so a later reader sees it.
class CursorTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    open();
  }
  // 100 keys of 100 bytes with their records, put in bucket "b": leaves of 17, 17, 17, 17, 32.
  std::vector<std::pair<std::string, std::string>> putHundredKeys() {
    std::vector<std::pair<std::string, std::string>> kvs;
    // An 8-byte key and a 92-byte value make the 100 bytes. The tests that empty whole leaves rely
    // on the resulting split: keys 0-16, 17-33, 34-50, 51-67 and 68-99.
    for (int i = 0; i < 100; i++)
      kvs.emplace_back(common::Sprintf("key%05d", i), std::string(92, 'v'));
    put(kvs);
    return kvs;
  }

  // Creates the bucket even when kvs is empty. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void put(std::vector<std::pair<std::string, std::string>> kvs) {
    ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
      auto b = TRY(tx.CreateBucketIfNotExists("b"));
      for (auto& [k, v] : kvs) TRY(b->Put(k, v));
      return common::Ok();
    }));
  }
};

TEST_F(CursorTest, EmptyBucket) {
  put({});
  auto tx = begin(false);
  auto c = tx->Bucket("b")->Cursor();
  EXPECT_EQ(Show(c.First()), "<none>");
  EXPECT_EQ(Show(c.Last()), "<none>");
  EXPECT_EQ(Show(c.Seek("a")), "<none>");
  EXPECT_EQ(Show(c.Next()), "<none>");
  EXPECT_EQ(Show(c.Prev()), "<none>");
}

TEST_F(CursorTest, SeekFindsTheFirstKeyNotLess) {
  put({{"a", "1"}, {"c", "3"}});
  auto tx = begin(false);
  auto c = tx->Bucket("b")->Cursor();
  struct {
    const char* seek;
    const char* want;
  } cases[] = {{"b", "c=3"}, {"d", "<none>"}, {"", "a=1"}, {"a", "a=1"}, {"c", "c=3"}};
  for (const auto& s : cases) EXPECT_EQ(Show(c.Seek(s.seek)), s.want) << s.seek;
}

TEST_F(CursorTest, BothEnds) {
  put({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto tx = begin(false);
  auto c = tx->Bucket("b")->Cursor();
  EXPECT_EQ(Show(c.Last()), "c=3");
  // Past the end the cursor stays on the last key.
  EXPECT_EQ(Show(c.Next()), "<none>");
  EXPECT_EQ(Show(c.Next()), "<none>");
  EXPECT_EQ(Show(c.Prev()), "b=2");
  // Before the start it forgets its place.
  EXPECT_EQ(Show(c.First()), "a=1");
  EXPECT_EQ(Show(c.Prev()), "<none>");
  EXPECT_EQ(Show(c.Next()), "<none>");
  EXPECT_EQ(Show(c.Seek("b")), "b=2");
  EXPECT_EQ(Show(c.Next()), "c=3");
}

TEST_F(CursorTest, WalksManyPagesBothWays) {
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 2000; i++)
    kvs.emplace_back(common::Sprintf("k%05d", i), std::string(i % 50, 'v'));
  put(kvs);
  auto tx = begin(false);
  auto c = tx->Bucket("b")->Cursor();
  int n = 0;
  // n counts up to 2000 here and is then counted down by the backward walk, so ending at 0 shows
  // that both walks saw the same number of keys.
  for (Entry e = c.First(); e; e = c.Next(), n++) ASSERT_EQ(AsText(e.key), kvs[size_t(n)].first);
  EXPECT_EQ(n, 2000);
  for (Entry e = c.Last(); e; e = c.Prev()) ASSERT_EQ(AsText(e.key), kvs[size_t(--n)].first);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Show(c.Seek("k01000")).substr(0, 6), "k01000");
  // "k00999x" extends k00999, so it sorts after that key and before k01000.
  EXPECT_EQ(Show(c.Seek("k00999x")).substr(0, 6), "k01000");
}

TEST_F(CursorTest, NestedBucketHasNoValue) {
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    auto b = TRY(tx.CreateBucket("b"));
    TRY(b->Put("a", "1"));
    TRY(b->CreateBucket("n"));
    return common::Ok();
  }));
  // A writer is needed: Cursor::Delete checks writability before it looks at the entry, so a
  // reader would get a different error.
  auto tx = begin(true);
  auto c = tx->Bucket("b")->Cursor();
  EXPECT_EQ(Show(c.Last()), "n/");
  EXPECT_TRUE(c.Last().value.empty());
  EXPECT_EQ(c.Delete().error().Message(), "incompatible value");
  EXPECT_EQ(Show(c.First()), "a=1");
  ASSERT_TRUE(c.Delete());
  EXPECT_FALSE(tx->Bucket("b")->Get("a"));
}

// Deleting inside a write transaction can leave leaves with no elements before commit; walks in
// both directions step over them.
TEST_F(CursorTest, EmptyLeavesAreSkipped) {
  auto kvs = putHundredKeys();
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  for (int i = 0; i < 17; i++) ASSERT_TRUE(b->Delete(kvs[size_t(i)].first));    // first leaf
  for (int i = 34; i < 51; i++) ASSERT_TRUE(b->Delete(kvs[size_t(i)].first));   // third
  for (int i = 68; i < 100; i++) ASSERT_TRUE(b->Delete(kvs[size_t(i)].first));  // last
  auto c = b->Cursor();
  std::vector<std::string> fwd, back;
  for (Entry e = c.First(); e; e = c.Next()) fwd.emplace_back(AsText(e.key));
  for (Entry e = c.Last(); e; e = c.Prev()) back.emplace_back(AsText(e.key));
  // Keys 17-33 and 51-67 are left, 17 from each of two leaves, so index 17 is the first key after
  // the emptied third leaf.
  ASSERT_EQ(fwd.size(), 34u);
  EXPECT_EQ(fwd.front(), kvs[17].first);
  EXPECT_EQ(fwd[17], kvs[51].first);
  EXPECT_EQ(fwd.back(), kvs[67].first);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, fwd);
  // Key 40 belonged to the emptied third leaf. The search ends there at index 0 of 0 elements, and
  // Seek then moves on through next() to key 51.
  EXPECT_EQ(Show(c.Seek(kvs[40].first)).substr(0, 8), kvs[51].first);
}

// Running off the end through leaves emptied in this transaction leaves the cursor on the last
// key, as it does without them: Prev then gives the key before it, and Delete removes it.
TEST_F(CursorTest, PastTheEndOverEmptyLeavesStaysOnTheLastKey) {
  auto kvs = putHundredKeys();
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  for (int i = 51; i < 100; i++) ASSERT_TRUE(b->Delete(kvs[size_t(i)].first));  // the last two
  const std::string last = kvs[50].first, before = kvs[49].first;
  // Three ways to arrive at key 50. Last has to come back over the two empty leaves, while Seek
  // and Next land on its leaf directly.
  struct {
    const char* how;
    std::function<Entry(Cursor&)> reach;
  } cases[] = {
      {"Last", [](Cursor& c) { return c.Last(); }},
      {"Seek", [&](Cursor& c) { return c.Seek(last); }},
      {"Next", [&](Cursor& c) { return c.Seek(before), c.Next(); }},
  };
  for (const auto& k : cases) {
    auto c = b->Cursor();
    EXPECT_EQ(Show(k.reach(c)).substr(0, 8), last) << k.how;
    // next() leaves the leaf to look through the empty ones, then restores the path it saved, so
    // the second call starts from key 50 again.
    EXPECT_EQ(Show(c.Next()), "<none>") << k.how;
    EXPECT_EQ(Show(c.Next()), "<none>") << k.how;
    EXPECT_EQ(Show(c.Prev()).substr(0, 8), before) << k.how;
  }
  auto c = b->Cursor();
  c.Last();
  EXPECT_EQ(Show(c.Next()), "<none>");
  // Delete acts on the cursor's place, not on the last returned entry, which was none.
  ASSERT_TRUE(c.Delete());
  EXPECT_FALSE(b->Get(last));
  EXPECT_TRUE(b->Get(before));
  EXPECT_EQ(Show(c.Last()).substr(0, 8), before);
}

// Keys of 1,500 bytes leave two keys to a branch page, so 5,000 keys make a tree deeper than the
// path a cursor holds in itself. Every walk, seek, copy and change through such paths must see
// the keys a model holds.
TEST_F(CursorTest, DeepTreeWalksSeeksAndChanges) {
  // The five digits have a fixed width, so byte order equals numeric order. The padding brings the
  // key to 1,500 bytes.
  auto key = [](int i) { return common::Sprintf("%05d", i) + std::string(1495, 'k'); };
  std::map<std::string, std::string> model;
  std::vector<int> order(5000);
  for (int i = 0; i < 5000; i++) order[size_t(i)] = i;
  std::mt19937 rng(31);
  std::shuffle(order.begin(), order.end(), rng);
  // Four commits of 1,250 keys in shuffled order, so later batches insert between keys already
  // stored. Only even numbers are used, which leaves a gap at each odd one.
  for (size_t at = 0; at < order.size(); at += 1250) {
    std::vector<std::pair<std::string, std::string>> kvs;
    for (size_t i = at; i < at + 1250; i++) {
      kvs.emplace_back(key(order[i] * 2), common::Sprintf("v%d", order[i] * 2));
      model[kvs.back().first] = kvs.back().second;
    }
    put(kvs);
  }
  auto check = [&](const char* when) {
    auto tx = begin(false);
    Bucket* b = tx->Bucket("b");
    // The cursor's path holds 8 levels inline. Without a greater depth the walks below would not
    // reach the part that moves to the heap.
    ASSERT_GT(b->Stats().Depth, 8) << when;
    std::vector<std::string> fwd, back;
    auto c = b->Cursor();
    for (Entry e = c.First(); e; e = c.Next()) fwd.emplace_back(AsText(e.key));
    for (Entry e = c.Last(); e; e = c.Prev()) back.emplace_back(AsText(e.key));
    std::vector<std::string> want;
    for (const auto& [k, v] : model) want.push_back(k);
    ASSERT_EQ(fwd, want) << when;
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(back, want) << when;
    // The range goes past both ends: "0" is a prefix of the smallest possible key and sorts before
    // it, and key(10000) sorts after all stored keys.
    for (int i = -1; i < 10001; i++) {
      std::string k = i < 0 ? std::string("0") : key(i);
      auto it = model.lower_bound(k);
      std::string seek = it == model.end() ? "<none>" : it->first + "=" + it->second;
      ASSERT_EQ(Show(c.Seek(k)), seek) << when << " " << i;
      // model[k] is evaluated only when the key exists, so the lookup cannot add entries to the
      // model.
      ASSERT_EQ(testing::Str(b->Get(k)), model.count(k) ? model[k] : "<null>") << when << " " << i;
    }
    // A copy of a cursor holds its own path.
    auto it = model.find(key(5002));
    // 5002 is even, no multiple of 10 and not in the rewritten series, so it is present in both
    // checks. After the changes its neighbours are 4999 and 5004.
    ASSERT_NE(it, model.end());
    c.Seek(it->first);
    auto copy = c;
    EXPECT_EQ(Show(copy.Next()), std::next(it)->first + "=" + std::next(it)->second) << when;
    // If the copy shared its path with c, the Next above would have moved c too, and this Prev
    // would return 5002 itself.
    EXPECT_EQ(Show(c.Prev()), std::prev(it)->first + "=" + std::prev(it)->second) << when;
  };
  check("after the fill");
  auto tx = begin(true);
  Bucket* b = tx->Bucket("b");
  // Inserts new odd keys: 1, 7, 13 and so on.
  for (int i = 1; i < 10000; i += 6) {
    ASSERT_TRUE(b->Put(key(i), common::Sprintf("n%d", i)));
    model[key(i)] = common::Sprintf("n%d", i);
  }
  for (int i = 0; i < 10000; i += 10) {
    ASSERT_TRUE(b->Delete(key(i)));
    model.erase(key(i));
  }
  // Covers 4, 12, 20 and so on: 4 is overwritten, while 20, deleted just above, is put back. 10
  // stays deleted.
  for (int i = 4; i < 10000; i += 8) {
    ASSERT_TRUE(b->Put(key(i), "r"));
    model[key(i)] = "r";
  }
  ASSERT_TRUE(tx->Commit());
  check("after the changes");
  expectConsistent();
}

TEST_F(CursorTest, CursorDeleteWhileWalking) {
  put({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  auto tx = begin(true);
  auto c = tx->Bucket("b")->Cursor();
  for (Entry e = c.First(); e; e = c.Next()) {
    if (AsText(e.key) == "b") {
      // Nothing has written this leaf yet, so the cursor reads it as a page. The delete changes
      // the node made from it, and Next goes on from b's old index in the unchanged page to c.
      ASSERT_TRUE(c.Delete());
    }
  }
  ASSERT_TRUE(tx->Commit());
  auto r = begin(false);
  std::string keys;
  ASSERT_TRUE(r->Bucket("b")->ForEach([&](ByteView k, std::optional<ByteView>) {
    keys += AsText(k);
    return common::Ok();
  }));
  EXPECT_EQ(keys, "acd");
}

TEST_F(CursorTest, EndedTransaction) {
  put({{"a", "1"}});
  auto tx = begin(true);
  auto c = tx->Bucket("b")->Cursor();
  EXPECT_EQ(Show(c.First()), "a=1");
  ASSERT_TRUE(tx->Rollback());
  EXPECT_EQ(Show(c.First()), "<none>");
  EXPECT_EQ(Show(c.Next()), "<none>");
  EXPECT_EQ(Show(c.Seek("a")), "<none>");
  // The closed check comes before the writable check, so an ended writer reports the former.
  EXPECT_EQ(c.Delete().error().Message(), "tx closed");
  auto r = begin(false);
  auto rc = r->Bucket("b")->Cursor();
  rc.First();
  EXPECT_EQ(rc.Delete().error().Message(), "tx not writable");
}

// Random moves against a model of the keys, over leaves read from pages (a reader) and over a
// writer's mix of pages and changed leaves: every step's entry, and where the cursor stands
// after running off either end (Next at the end stays on the last entry; Prev at the start
// forgets the place; a Seek past the end leaves Prev the last entry).
TEST_F(CursorTest, RandomMovesMatchAModel) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writer" : "reader");
    std::map<std::string, std::string> model;  // key -> Show's text after the key
    std::vector<std::pair<std::string, std::string>> kvs;
    for (int i = 0; i < 3000; i += 2) {
      std::string k = common::Sprintf("k%05d", i);
      kvs.emplace_back(k, std::string(size_t(i % 70), 'v'));
      model[k] = "=" + kvs.back().second;
    }
    // The store is closed before its file is removed, so the second pass starts from an empty one.
    db_.reset();
    std::filesystem::remove(path_);
    open();
    put(kvs);
    ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
      // An odd number, so it cannot collide with the even keys put above.
      TRY(tx.Bucket("b")->CreateBucket("k01501"));
      return common::Ok();
    }));
    model["k01501"] = "/";

    std::mt19937 rng(writable ? 5 : 3);
    auto tx = begin(writable);
    Bucket* b = tx->Bucket("b");
    if (writable) {
      // Changes reach past the stored range (up to 3099), so some deletes name absent keys and
      // some puts append at the end.
      for (int i = 0; i < 400; i++) {
        std::string k = common::Sprintf("k%05d", int(rng() % 3100));
        // This key must stay a nested bucket, as the model expects.
        if (k == "k01501") continue;
        if (rng() % 2 == 0) {
          ASSERT_TRUE(b->Delete(k));
          model.erase(k);
        } else {
          ASSERT_TRUE(b->Put(k, "w" + k));
          model[k] = "=w" + k;
        }
      }
    }
    std::vector<std::string> want;
    for (const auto& [k, v] : model) want.push_back(k + v);
    const int n = int(want.size());
    auto at = [&](int i) { return i >= 0 && i < n ? want[size_t(i)] : std::string("<none>"); };

    auto c = b->Cursor();
    int pos = 0;  // -1: place forgotten; n: past the end
    EXPECT_EQ(Show(c.First()), at(0));
    for (int step = 0; step < 6000; step++) {
      // Of 20 values, three reposition the cursor, twelve step forward and five step back.
      int op = int(rng() % 20);
      std::string got, expect;
      if (op == 0) {
        got = Show(c.First()), pos = 0, expect = at(0);
      } else if (op == 1) {
        got = Show(c.Last()), pos = n - 1, expect = at(n - 1);
      } else if (op == 2) {
        std::string k = common::Sprintf("k%05d", int(rng() % 3200));
        got = Show(c.Seek(k));
        pos = int(std::distance(model.begin(), model.lower_bound(k)));
        expect = at(pos);
      } else if (op < 15) {
        got = Show(c.Next());
        // At n - 1, at n and at -1 there is nothing to return, and pos stays as it is.
        if (pos >= 0 && pos + 1 < n)
          expect = at(++pos);
        else
          expect = "<none>";
      } else {
        got = Show(c.Prev());
        // The two ends differ. With n = 5, a Seek past the end leaves pos 5 and Prev gives entry
        // 4, but a Next that ran off from entry 4 leaves pos 4 and Prev gives entry 3.
        if (pos == n) {
          expect = at(pos = n - 1);
        } else if (pos > 0) {
          expect = at(--pos);
        } else {
          pos = -1, expect = "<none>";
        }
      }
      ASSERT_EQ(got, expect) << "step " << step << " op " << op << " pos " << pos;
    }
  }
}

}  // namespace
}  // namespace tarsk
