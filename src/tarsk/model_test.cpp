// The store against a model of nested std::maps: random puts, deletes, bucket creation and
// deletion, cursor walks, commits, rollbacks and reopens, compared after every step.
// TARSK_SEED=<n> replays a run; the seed is printed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "common/format.h"
#include "tarsk/test_store.h"

namespace tarsk {
namespace {

// One bucket as two sorted maps. The store keeps values and nested buckets in a single key space,
// so a key may be in only one of the maps; step() keeps to that by changing the model only when
// the store should accept the change.
struct ModelBucket {
  std::map<std::string, std::string> values;
  std::map<std::string, ModelBucket> buckets;

  // The first key not less than k, and whether it holds a bucket.
  std::optional<std::pair<std::string, bool>> seek(const std::string& k) const {
    auto v = values.lower_bound(k);
    auto b = buckets.lower_bound(k);
    if (v == values.end() && b == buckets.end()) return std::nullopt;
    // The smaller of the two candidates wins. With value k005 and bucket n1, seeking k003 gives
    // k005 and false, seeking k010 gives n1 and true.
    if (b == buckets.end() || (v != values.end() && v->first < b->first)) {
      return std::make_pair(v->first, false);
    }
    return std::make_pair(b->first, true);
  }
  // Compares the nested buckets too, so one comparison covers a whole subtree.
  bool operator==(const ModelBucket&) const = default;
};

using Path = std::vector<std::string>;

// Drops the bucket pointer so that expectError can judge bucket creation like any other call.
common::Status status(const common::Result<Bucket*>& r) {
  if (r) return common::Ok();
  return common::Fail(r.error());
}

// Drives the store and the model side by side. model_ follows the open write transaction,
// uncommitted changes included, while committed_ is the state that a rollback or a reopen must
// bring back.
class ModelTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    seed_ = testSeed("model");
    rng_.seed(seed_);
    openStore();
  }

  void TearDown() override {
    // The transaction has to go before the store it belongs to.
    tx_.reset();
    TempStore::TearDown();
  }

  void openStore() {
    tx_.reset();
    open();
    db_->NoSync = true;  // durability is tested elsewhere; keep the run short
  }

  // Needs n of at least 1: for 0 the upper bound n - 1 would wrap around.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return int(pick(100)) < percent; }

  std::string randomKey() {
    if (chance(5)) return common::Sprintf("n%d", pick(3));  // collides with bucket names
    if (chance(3)) return std::string(200 + pick(300), char('a' + pick(26)));
    // With only 200 such keys, puts often overwrite and deletes often hit an existing key.
    return common::Sprintf("k%03d", pick(200));
  }
  std::string randomValue() {
    // About 70% of the values have 0 to 39 bytes, 25% have 40 to 639, and the rest 600 to 9599.
    // Empty values are included and must stay distinct from absent ones.
    size_t n = chance(70) ? pick(40) : chance(85) ? 40 + pick(600) : 600 + pick(9000);
    std::string v(n, 0);
    for (char& c : v) c = char('a' + pick(26));
    return v;
  }

  // Every bucket path of the model, depth first.
  void paths(const ModelBucket& m, Path& at, std::vector<Path>& out) {
    for (const auto& [name, child] : m.buckets) {
      at.push_back(name);
      // Added before its children, so a parent's path precedes those below it.
      out.push_back(at);
      paths(child, at, out);
      at.pop_back();
    }
  }
  ModelBucket& modelAt(const Path& p) {
    ModelBucket* m = &model_;
    // at() throws on a path the model lacks, so callers pass only paths taken from the model.
    for (const auto& n : p) m = &m->buckets.at(n);
    return *m;
  }
  // Needs a path of at least one name. Gives null as soon as one bucket on the way is missing.
  Bucket* storeAt(const Path& p) {
    Bucket* b = tx_->Bucket(p[0]);
    for (size_t i = 1; b != nullptr && i < p.size(); i++) b = b->NestedBucket(p[i]);
    return b;
  }

  // The bucket's content read back through a cursor, as a model.
  ModelBucket read(Bucket* b, int depth = 0) {
    ModelBucket m;
    auto c = b->Cursor();
    for (Entry e = c.First(); e; e = c.Next()) {
      std::string k(AsText(e.key));
      if (e.isBucket) {
        Bucket* child = b->NestedBucket(e.key);
        EXPECT_NE(child, nullptr) << k;
        // The limit ends the recursion even if damaged buckets lead back into themselves; a child
        // beyond it is left out of the result.
        if (child != nullptr && depth < 8) m.buckets[k] = read(child, depth + 1);
      } else {
        m.values[k] = std::string(AsText(e.value));
      }
    }
    return m;
  }
  void expectAll(const std::string& step) {
    ModelBucket got;
    auto c = tx_->Cursor();
    for (Entry e = c.First(); e; e = c.Next()) {
      // The top level holds buckets alone, so a plain value there is a failure in itself.
      ASSERT_TRUE(e.isBucket) << step;
      got.buckets[std::string(AsText(e.key))] = read(tx_->Bucket(e.key));
    }
    ASSERT_TRUE(got == model_) << step << " (seed " << seed_ << ")";
  }
  void expectBucket(const Path& p, const std::string& step) {
    Bucket* b = storeAt(p);
    ASSERT_NE(b, nullptr) << step;
    ASSERT_TRUE(read(b) == modelAt(p)) << step << " (seed " << seed_ << ")";
  }
  void walkBothWays(const Path& p, const std::string& step) {
    const ModelBucket& m = modelAt(p);
    std::vector<std::string> want;
    auto it = m.values.begin();
    auto jt = m.buckets.begin();
    // Merges the two sorted maps into the single key order a cursor should show.
    while (it != m.values.end() || jt != m.buckets.end()) {
      if (jt == m.buckets.end() || (it != m.values.end() && it->first < jt->first)) {
        want.push_back((it++)->first);
      } else {
        want.push_back((jt++)->first);
      }
    }
    auto c = storeAt(p)->Cursor();
    std::vector<std::string> back;
    // Walks from the last key to the first; reversed, the keys must match the merged order with
    // none skipped or repeated.
    for (Entry e = c.Last(); e; e = c.Prev()) back.emplace_back(AsText(e.key));
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(back, want) << step;
    std::string probe = randomKey();
    // Reuses the cursor after it has run off the front, so Seek must not depend on where it stood.
    Entry e = c.Seek(probe);
    auto s = m.seek(probe);
    ASSERT_EQ(bool(e), s.has_value()) << step;
    if (s) {
      ASSERT_EQ(AsText(e.key), s->first) << step;
    }
  }

  // A null want means the call must succeed; otherwise it must fail with that very error.
  void expectError(const common::Status& st, const common::Error* want, const std::string& step) {
    if (want == nullptr) {
      ASSERT_TRUE(st) << step << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << step;
      ASSERT_TRUE(st.error().Is(*want)) << step << ": " << st.error().Message();
    }
  }

  void step(int i) {
    // Commit and rollback leave no transaction behind, so the next step opens a new one for
    // writing.
    if (!tx_) tx_ = begin(true);
    std::vector<Path> all;
    Path at;
    paths(model_, at, all);
    size_t op = pick(100);
    std::string name = common::Sprintf("step %d op %d", i, op);

    // Without a bucket there is nothing else to work on, so an empty model always leads to
    // creating a top-level one.
    if (all.empty() || op < 6) {  // create a bucket somewhere
      std::string bname = common::Sprintf("n%d", pick(3));
      if (all.empty() || chance(30)) {
        bname = common::Sprintf("b%d", pick(4));
        auto r = tx_->CreateBucket(bname);
        // Worked out before the model changes, or the new bucket would look like one that had
        // existed already.
        const common::Error* want = model_.buckets.contains(bname) ? &ErrBucketExists : nullptr;
        expectError(status(r), want, name + " create top " + bname);
        // Leaves an existing bucket and its content alone, which is right for the refused case
        // too.
        model_.buckets.try_emplace(bname);
        return;
      }
      const Path& p = all[pick(all.size())];
      ModelBucket& m = modelAt(p);
      auto r = storeAt(p)->CreateBucket(bname);
      // A name already taken by a bucket and one taken by a plain value are refused with different
      // errors; the n0 to n2 keys from randomKey() bring about the second.
      const common::Error* want = m.buckets.contains(bname)  ? &ErrBucketExists
                                  : m.values.contains(bname) ? &ErrIncompatibleValue
                                                             : nullptr;
      expectError(status(r), want, name + " create " + bname);
      if (want == nullptr) m.buckets.try_emplace(bname);
      expectBucket(p, name);
      return;
    }
    const Path& p = all[pick(all.size())];
    ModelBucket& m = modelAt(p);
    Bucket* b = storeAt(p);
    ASSERT_NE(b, nullptr) << name;

    if (op < 50) {
      std::string k = randomKey(), v = randomValue();
      const common::Error* want = m.buckets.contains(k) ? &ErrIncompatibleValue : nullptr;
      expectError(b->Put(k, v), want, name + " put " + k);
      if (want == nullptr) m.values[k] = v;
      // A key that holds a bucket reads as absent through Get; for any other key the value just
      // put must be visible within the same transaction.
      ASSERT_EQ(testing::Str(b->Get(k)), want ? "<null>" : v) << name;
    } else if (op < 68) {
      std::string k = randomKey();
      auto s = m.seek(k);
      auto st = b->Delete(k);
      // An absent key before a bucket: refused only when that bucket's key is in the same leaf
      // the search ends in, which the model cannot know. Either way nothing changes.
      if (s && s->second && s->first != k) return expectBucket(p, name);
      // What remains is a bucket's own key, which is refused, or a call that must succeed.
      // Deleting an absent k005 when k006 is a value succeeds and changes nothing, and the erase
      // below then finds nothing either.
      const common::Error* want = s && s->second ? &ErrIncompatibleValue : nullptr;
      expectError(st, want, name + " delete " + k);
      if (want == nullptr) m.values.erase(k);
    } else if (op < 72) {  // delete under a cursor
      auto c = b->Cursor();
      Entry e = c.Seek(randomKey());
      if (!e) return;
      // Copied, since the model needs the key after the cursor has deleted the entry.
      std::string k(AsText(e.key));
      expectError(c.Delete(), e.isBucket ? &ErrIncompatibleValue : nullptr, name + " cdel " + k);
      if (!e.isBucket) m.values.erase(k);
    } else if (op < 75) {
      if (p.size() == 1) {
        expectError(tx_->DeleteBucket(p[0]), nullptr, name + " drop top");
        // This destroys the bucket that m refers to, so the step returns rather than reach the
        // check at its end.
        model_.buckets.erase(p[0]);
        return;
      }
      // A nested bucket is dropped through its parent, which is also what gets compared
      // afterwards, as the bucket itself is gone.
      Path parent(p.begin(), p.end() - 1);
      expectError(storeAt(parent)->DeleteBucket(p.back()), nullptr, name + " drop");
      modelAt(parent).buckets.erase(p.back());
      expectBucket(parent, name);
      return;
    } else if (op < 85) {
      walkBothWays(p, name);
      return;
    } else if (op < 93) {
      ASSERT_TRUE(tx_->Commit()) << name;
      tx_.reset();
      committed_ = model_;
      // A new read transaction checks the structure of what was committed.
      auto r = begin(false);
      for (const auto& e : r->TestOnlyCheck()) FAIL() << name << ": " << e.Message();
      return;
    } else if (op < 98) {
      ASSERT_TRUE(tx_->Rollback()) << name;
      tx_.reset();
      // Everything since the last commit must vanish, new and dropped buckets included.
      model_ = committed_;
      return;
    } else {
      // Half the reopens commit first. The others abandon the open transaction, and the reopened
      // store must then show the last committed state.
      if (chance(50)) {
        ASSERT_TRUE(tx_->Commit());
        committed_ = model_;
      }
      model_ = committed_;
      openStore();
      tx_ = begin(true);
      expectAll(name + " reopen");
      return;
    }
    // Reached after a put or a delete, refused ones too, since a refused call must leave the
    // bucket as it was.
    expectBucket(p, name);
  }

  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::unique_ptr<Tx> tx_;
  ModelBucket model_, committed_;
};

TEST_F(ModelTest, RandomOperationsMatchTheModel) {
  // A fatal assertion returns only from the helper it stands in, so the loop itself has to look
  // for failures before going on with a model that no longer matches.
  for (int i = 0; i < 4000 && !HasFatalFailure(); i++) step(i);
  if (HasFatalFailure()) return;
  // The last step may have been a commit or a rollback, which leaves no transaction to finish.
  if (tx_) {
    ASSERT_TRUE(tx_->Commit());
    committed_ = model_;
  }
  openStore();
  tx_ = begin(false);
  expectAll("final reopen");
  // Reports each problem found, where the check after a commit stops at the first.
  for (const auto& e : tx_->TestOnlyCheck()) ADD_FAILURE() << e.Message();
}

}  // namespace
}  // namespace tarsk
