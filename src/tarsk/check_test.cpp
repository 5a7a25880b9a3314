/*
 * Tests the store check in three ways: on images laid out in memory, on the raw bytes of a file,
 * and through a transaction of an open store. Image lays out pages and hands them to CheckPages as
 * a CheckSource; its damage cases start from one healthy image and compare the messages in order.
 * StoreCheckTest lets the engine write a real file, closes the store, alters the bytes and
 * compares what the byte check and the engine's check report. Damage is written at fixed offsets,
 * so the tests depend on 4096-byte pages and on the header and element layout.
 */
#include "tarsk/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/format.h"
#include "tarsk/freelist.h"
#include "tarsk/test_store.h"
#include "tarsk/tx.h"

namespace tarsk {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr size_t P = 4096;

// One leaf element to lay out. With kBucketLeafFlag in flags, the value is a bucket header instead
// of plain data, followed by a page image when the bucket is inline.
struct Elem {
  std::string key;
  std::string value;
  uint32_t flags = 0;
};

// A nonzero root names the bucket's root page; root 0 goes with an inline bucket, whose page
// follows the header in the same value.
std::string bucketValue(pgid root) {
  std::string v(kBucketHeaderSize, '\0');
  BucketHeader{root, 0}.Encode(reinterpret_cast<uint8_t*>(v.data()));
  return v;
}

// 16 zero bytes, then an empty leaf page header.
std::string emptyInlineBucket() {
  std::string v = bucketValue(0) + std::string(kPageHeaderSize, '\0');
  // The offset 16 has to equal kBucketHeaderSize, because bucketValue sized the front of the
  // string by that constant.
  PageHeader{0, kLeafPageFlag, 0, 0}.Encode(reinterpret_cast<uint8_t*>(v.data()) + 16);
  return v;
}

// A store image built page by page, as the engine lays pages out.
class Image {
 public:
  // The high-water mark equals the number of pages in the buffer, so in these images an id that is
  // out of bounds is also past the end of the bytes.
  explicit Image(pgid pages) : bytes_(pages * P) {
    meta_.pgid = pages;
    meta_.pageSize = P;
  }

  // Does no bounds check: the id must be below the page count given to the constructor.
  uint8_t* at(pgid id) { return bytes_.data() + id * P; }

  // The caller picks an overflow large enough for the elements; nothing here derives it from their
  // size or checks it.
  void leaf(pgid id, const std::vector<Elem>& elems, uint32_t overflow = 0) {
    std::vector<std::tuple<uint32_t, std::string, std::string>> rows;
    for (const auto& e : elems) rows.emplace_back(e.flags, e.key, e.value);
    page(id, kLeafPageFlag, overflow, rows, {});
  }
  // Branch rows carry an empty value; the child ids travel in a parallel list with the same index
  // as the rows.
  void branch(pgid id, const std::vector<std::pair<std::string, pgid>>& children) {
    std::vector<std::tuple<uint32_t, std::string, std::string>> rows;
    std::vector<pgid> ids;
    for (const auto& [k, child] : children) {
      rows.emplace_back(0, k, "");
      ids.push_back(child);
    }
    page(id, kBranchPageFlag, 0, rows, ids);
  }
  // Can be called again on the same page, as the damage cases do: the page is zeroed first, so no
  // ids of a longer earlier list stay behind. The header is encoded with kind and count 0, and
  // Write has to fill in both. The list must fit in one page, since only one is cleared and no
  // overflow is reserved.
  void freelist(pgid id, const std::vector<pgid>& ids) {
    Freelist f;
    f.SetIds(ids);
    std::fill(at(id), at(id) + P, 0);
    PageHeader{id, 0, 0, 0}.Encode(at(id));
    f.Write(at(id));
    meta_.freelist = id;
  }
  void root(pgid id) { meta_.root.root = id; }

  // The returned source reads through a pointer to this image, so the image must outlive it, and
  // bytes changed later show up in later page calls. The free ids, in contrast, are taken once,
  // here.
  CheckSource source() const {
    CheckSource src;
    src.meta = meta_;
    src.pages = bytes_.size() / P;
    src.page = [this](pgid id) -> PageView {
      if ((id + 1) * P > bytes_.size()) return {};
      const uint8_t* p = bytes_.data() + id * P;
      // The header's overflow may be damaged, so the view is cut at the end of the buffer. With
      // overflow 5 written into page 7 of 9, the run would be 6 * 4096 = 24576 bytes, but only 2 *
      // 4096 = 8192 remain.
      uint64_t size = (uint64_t(PageHeader::Decode(p).overflow) + 1) * P;
      return {p, std::min<uint64_t>(size, bytes_.size() - id * P)};
    };
    // If the list cannot be read, freed stays empty and the check has to find the fault in the
    // page itself.
    auto ids = FreelistIds(src.page(meta_.freelist));
    if (ids) src.freed = *ids;
    return src;
  }

 private:
  // Lays out one page run: the header, one 16-byte element per row, then the keys and values back
  // to back in row order. The whole run is cleared first, overflow pages included. Nothing checks
  // that the rows fit, and children is read only for branch pages, where it needs one entry per
  // row.
  void page(pgid id, uint16_t flags, uint32_t overflow,
            const std::vector<std::tuple<uint32_t, std::string, std::string>>& rows,
            const std::vector<pgid>& children) {
    uint8_t* p = at(id);
    std::fill(p, p + (overflow + 1) * P, 0);
    PageHeader{id, flags, uint16_t(rows.size()), overflow}.Encode(p);
    size_t data = kPageHeaderSize + rows.size() * 16;
    for (size_t i = 0; i < rows.size(); i++) {
      const auto& [eflags, k, v] = rows[i];
      uint8_t* e = p + kPageHeaderSize + i * 16;
      // A position counts from the start of its own element, not of the page. In a branch with the
      // keys "m" and "n", element 0 gets 2 * 16 = 32, and element 1 gets 32 - 16 + 1 = 17, as it
      // starts 16 bytes later and follows one key byte.
      uint32_t pos = uint32_t(p + data - e);
      if (flags == kLeafPageFlag) {
        Store<uint32_t>(e, eflags);
        Store<uint32_t>(e + 4, pos);
        Store<uint32_t>(e + 8, uint32_t(k.size()));
        Store<uint32_t>(e + 12, uint32_t(v.size()));
      } else {
        // Branch elements are also 16 bytes but ordered differently: position at 0, key size at 4
        // and the 64-bit child id at 8. Tests that overwrite a child id in a file rely on that
        // last offset.
        Store<uint32_t>(e, pos);
        Store<uint32_t>(e + 4, uint32_t(k.size()));
        Store<uint64_t>(e + 8, children[i]);
      }
      std::memcpy(p + data, k.data(), k.size());
      std::memcpy(p + data + k.size(), v.data(), v.size());
      data += k.size() + v.size();
    }
  }

  std::vector<uint8_t> bytes_;
  // Held only as a record and passed on by source(); it is never encoded into pages 0 and 1, which
  // stay zero unless a test writes to them.
  Meta meta_;
};

// Pages: 0-1 metas, 2 free list [4], 3 root leaf, 4 free, 5 branch of bucket "a" over leaves 6
// and 7 (7 runs over page 8). Bucket "b" is inline. High-water mark 9.
Image healthy() {
  // Nine pages, 0 to 8, put the high-water mark at 9, the number that the out-of-bounds messages
  // below end with.
  Image img(9);
  img.freelist(2, {4});
  img.root(3);
  img.leaf(3, {{"a", bucketValue(5), kBucketLeafFlag},
               {"b", emptyInlineBucket(), kBucketLeafFlag},
               {"k", "v"}});
  img.branch(5, {{"m", 6}, {"n", 7}});
  img.leaf(6, {{"m", "1"}});
  // The value needs the overflow page: 5000 bytes plus the key, the element and the header exceed
  // 4096 but fit in 8192.
  img.leaf(7, {{"n", std::string(5000, 'x')}}, 1);
  return img;
}

// Keeps the messages in the order they were reported, so the comparisons below also pin the order
// of the walk.
std::vector<std::string> check(const Image& img) {
  std::vector<std::string> texts;
  CheckPages(img.source(), [&](common::Error e) { texts.push_back(e.Message()); });
  return texts;
}

// The baseline for the damage cases: as the undamaged image gives no report, whatever they see
// comes from the damage.
TEST(Check, HealthyStoreReportsNothing) {
  EXPECT_THAT(check(healthy()), IsEmpty());
}

TEST(Check, ReportsEachKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
    std::vector<std::string> want;
  };
  // Direct stores into a page header hit the id at offset 0, the kind at 8, the count at 10 and
  // the overflow at 12. Overflow 5 on page 7 claims pages 7 to 12, and the one report names the
  // last of them, 12; overflow 2 ends exactly on 9, which is already out of bounds because the
  // mark itself is excluded.
  const Case cases[] = {
      {"page neither used nor free",
       [](Image& i) { i.freelist(2, {}); },
       {"page 4: unreachable unfreed"}},
      {"page freed twice",
       [](Image& i) {
         // Page 4 is rightly free once; only the second mention is a breach, so one report is
         // expected.
         i.freelist(2, {4, 4});
       },
       {"page 4: already freed"}},
      {"free list names a page in use",
       [](Image& i) {
         i.freelist(2, {4, 6});
       },
       {"page 6: reachable freed"}},
      // The next writer would take page 8 and overwrite the second half of leaf 7's value.
      {"free list names an overflow page in use",
       [](Image& i) {
         i.freelist(2, {4, 8});
       },
       {"page 8: reachable freed"}},
      {"free list names a meta page",
       [](Image& i) {
         // Meta pages count as in use although no tree leads to them. The same holds for the
         // free-list page in the case that names page 2.
         i.freelist(2, {0, 4});
       },
       {"page 0: reachable freed"}},
      {"free list names its own page",
       [](Image& i) {
         i.freelist(2, {2, 4});
       },
       {"page 2: reachable freed"}},
      {"free list names a page past the end",
       [](Image& i) {
         i.freelist(2, {4, 20});
       },
       {"page 20: out of bounds: 9"}},
      {"two children share a page",
       [](Image& i) {
         // Leaf 7 loses its only parent. Its overflow page 8 is lost with it and reported on its
         // own, because lost pages are listed id by id.
         i.branch(5, {{"m", 6}, {"n", 6}});
       },
       {"page 6: multiple references", "page 7: unreachable unfreed",
        "page 8: unreachable unfreed"}},
      {"two buckets share a root",
       [](Image& i) {
         // The new root leaf drops "b" and "k" without losing a page, as "b" was inline. Page 5 is
         // reported once and not walked again, so its leaves 6 and 7 bring no reports of their
         // own.
         i.leaf(3,
                {{"a", bucketValue(5), kBucketLeafFlag}, {"c", bucketValue(5), kBucketLeafFlag}});
       },
       {"page 5: multiple references"}},
      {"branch names itself",
       [](Image& i) {
         // The walk must not enter page 5 a second time, or it would never end. Page 6 is lost
         // because its only reference was overwritten.
         i.branch(5, {{"m", 5}, {"n", 7}});
       },
       {"page 5: multiple references", "page 6: unreachable unfreed"}},
      {"child past the high-water mark",
       [](Image& i) {
         i.branch(5, {{"m", 6}, {"n", 12}});
       },
       {"page 12: out of bounds: 9", "page 7: unreachable unfreed", "page 8: unreachable unfreed"}},
      {"overflow past the high-water mark",
       [](Image& i) { Store<uint32_t>(i.at(7) + 12, 5); },
       {"page 12: out of bounds: 9"}},
      {"overflow onto the high-water mark",
       [](Image& i) { Store<uint32_t>(i.at(7) + 12, 2); },
       {"page 9: out of bounds: 9"}},
      {"tree page of another kind",
       [](Image& i) { Store<uint16_t>(i.at(6) + 8, 0x20); },
       {"page 6: invalid type: unknown<20>"}},
      {"free-list page in a tree",
       [](Image& i) {
         // The free-list page already counts as used in its own right, so a single tree reference
         // to it is one too many.
         i.branch(5, {{"m", 6}, {"n", 2}});
       },
       {"page 2: multiple references", "page 7: unreachable unfreed",
        "page 8: unreachable unfreed"}},
      {"free-list page of another kind",
       [](Image& i) { Store<uint16_t>(i.at(2) + 8, 0); },
       {"page 2: invalid type: unknown<00>"}},
      {"elements overrun the page",
       [](Image& i) { Store<uint16_t>(i.at(6) + 10, 300); },
       {"page 6: corrupt: 300 elements overrun the page"}},
      {"page header names another page",
       [](Image& i) { Store<uint64_t>(i.at(6), 60); },
       {"page 6: corrupt: header names page 60"}},
  };
  for (const Case& c : cases) {
    // A fresh image for each case keeps one damage from leaking into the next.
    Image img = healthy();
    c.damage(img);
    EXPECT_THAT(check(img), ElementsAreArray(c.want)) << c.name;
  }
}

// A damaged file can chain as many pages as it holds, each page's only element leading to the
// next: a branch page's child, or a leaf's nested bucket. The walk must not need a stack frame
// per page. Pages are cut to the bytes they use, so that a deep chain stays small.
TEST(Check, DeepChainsDoNotExhaustTheStack) {
  constexpr pgid N = 300000;
  for (bool buckets : {false, true}) {
    std::vector<std::vector<uint8_t>> pages(N);
    // The free list is empty, so every page from 3 on has to be reached by the walk. A walk that
    // gave up early would leave pages to be reported as lost, which makes an empty report proof
    // that the whole chain was followed.
    pages[2].assign(kPageHeaderSize, 0);
    PageHeader{2, kFreelistPageFlag, 0, 0}.Encode(pages[2].data());
    for (pgid id = 3; id < N; id++) {
      bool last = id == N - 1;
      // The last page holds no further reference and ends the chain; in both runs it is a plain
      // leaf with an empty value.
      std::string value = buckets && !last ? bucketValue(id + 1) : std::string();
      std::vector<uint8_t>& p = pages[id];
      // Exactly the bytes used: the header, one 16-byte element, a one-byte key and the value.
      p.assign(kPageHeaderSize + 16 + 1 + value.size(), 0);
      uint8_t* e = p.data() + kPageHeaderSize;
      if (buckets || last) {
        PageHeader{id, kLeafPageFlag, 1, 0}.Encode(p.data());
        Store<uint32_t>(e, value.empty() ? 0 : kBucketLeafFlag);
        // The key directly follows the only element, which is 16 bytes long, so its position from
        // the element's start is 16.
        Store<uint32_t>(e + 4, 16);
        Store<uint32_t>(e + 8, 1);
        Store<uint32_t>(e + 12, uint32_t(value.size()));
      } else {
        PageHeader{id, kBranchPageFlag, 1, 0}.Encode(p.data());
        Store<uint32_t>(e, 16);
        Store<uint32_t>(e + 4, 1);
        Store<uint64_t>(e + 8, id + 1);
      }
      p[kPageHeaderSize + 16] = 'k';
      std::memcpy(p.data() + kPageHeaderSize + 17, value.data(), value.size());
    }
    CheckSource src;
    src.meta.pgid = N;
    src.meta.freelist = 2;
    src.meta.root.root = 3;
    src.pages = N;
    src.page = [&](pgid id) -> PageView {
      // Pages 0 and 1 have no image here, so the test also requires that the check does not need
      // to read the meta pages.
      if (id < 2 || id >= N) return {};
      return {pages[id].data(), pages[id].size()};
    };
    std::vector<std::string> texts;
    CheckPages(src, [&](common::Error e) { texts.push_back(e.Message()); });
    EXPECT_THAT(texts, IsEmpty()) << (buckets ? "nested buckets" : "branch pages");
  }
}

TEST(Check, DescribesPages) {
  Image img = healthy();
  // This function still reads from img after the source it came from is gone, so the store into
  // page 4 below is visible through it.
  auto page = img.source().page;
  EXPECT_EQ(DescribePage(7, page(7), false), (PageInfo{7, "leaf", 1, 1}));
  EXPECT_EQ(DescribePage(5, page(5), false), (PageInfo{5, "branch", 2, 0}));
  EXPECT_EQ(DescribePage(2, page(2), false), (PageInfo{2, "freelist", 1, 0}));
  // Page 4 is all zeros, yet the freed flag decides the type before the kind is looked at; the
  // last expectation shows the kind's text when the flag is off.
  EXPECT_EQ(DescribePage(4, page(4), true), (PageInfo{4, "free", 0, 0}));
  Store<uint16_t>(img.at(4) + 8, 0x40);
  EXPECT_EQ(DescribePage(4, page(4), false), (PageInfo{4, "unknown<40>", 0, 0}));
}

TEST(Check, FreelistIdsReadsBothCountForms) {
  // The header's count field has 16 bits. 65534 still fits in it, while 70000 exceeds 65535 and
  // needs the other form; 0 covers a page that is only a header.
  for (size_t n : {size_t(0), size_t(3), size_t(65534), size_t(70000)}) {
    std::vector<pgid> ids;
    for (size_t i = 0; i < n; i++) ids.push_back(pgid(i + 2));
    Freelist f;
    f.SetIds(ids);
    // Size has to be exact, without padding: the last expectation takes one byte away, which cuts
    // into the last id, or into the header when n is 0.
    std::vector<uint8_t> buf(f.Size());
    f.Write(buf.data());
    auto got = FreelistIds({buf.data(), buf.size()});
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, ids) << n;
    // A count that promises more ids than the page holds is refused.
    EXPECT_FALSE(FreelistIds({buf.data(), buf.size() - 1})) << n;
  }
}

// ---- the check of a store through the engine and of its file's bytes ----

class StoreCheckTest : public testing::TempStore {
 protected:
  // A store with a bucket of several leaves under a branch, an inline bucket, a nested bucket
  // with pages of its own, and free pages left by rewrites.
  void build() {
    open();
    // Each round is a transaction of its own, so the later rounds rewrite pages that are already
    // committed and free the old ones.
    for (int round = 0; round < 3; round++) {
      ASSERT_TRUE(db_->Update([&](Tx& tx) -> common::Status {
        Bucket* big = TRY(tx.CreateBucketIfNotExists("big"));
        // 300 values of 100 bytes come to 30000 bytes, far more than one 4096-byte leaf holds, so
        // the bucket needs a branch page.
        for (int i = 0; i < 300; i++) {
          TRY(big->Put(common::Sprintf("k%04d", i), std::string(100, char('a' + round))));
        }
        Bucket* small = TRY(tx.CreateBucketIfNotExists("small"));
        TRY(small->Put("x", "1"));
        Bucket* nested =
            TRY(TRY(tx.CreateBucketIfNotExists("outer"))->CreateBucketIfNotExists("in"));
        // A 6000-byte value is larger than a page, which keeps this bucket from being inline and
        // gives its leaf an overflow page.
        return nested->Put(common::Sprintf("n%d", round), std::string(6000, 'n'));
      }));
    }
  }

  static std::vector<std::string> drain(common::Chan<common::Error>& problems) {
    std::vector<std::string> texts;
    while (auto e = problems.Take()) texts.push_back(e->Message());
    return texts;
  }
  std::vector<std::string> checkThroughEngine() {
    // The transaction is a local, so it stays open until drain has emptied the channel.
    auto tx = begin(false);
    return drain(*tx->Check());
  }
  // Damage arrives through the callback, so the status has to be a success for damaged files too.
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  static std::vector<std::string> checkBytes(const std::vector<uint8_t>& file) {
    std::vector<std::string> texts;
    auto st = CheckFileImage(file, [&](common::Error e) { texts.push_back(e.Message()); });
    EXPECT_TRUE(st) << st.error().Message();
    return texts;
  }
};

// A writer that has freed pages (a deleted bucket, leaves emptied by deletes) checks, before
// it commits, the trees it began from, in which those pages are still in use; at its commit
// (StrictMode) the trees it writes, in which they are free. Neither state is damaged.
TEST_F(StoreCheckTest, WriterBeforeAndAtItsCommitReportsNothing) {
  build();
  db_->StrictMode = true;
  auto tx = begin(true);
  ASSERT_TRUE(tx->DeleteBucket("outer"));
  // Keys k0250 to k0299 remain, so the bucket itself survives while many of its leaves become
  // empty.
  for (int i = 0; i < 250; i++) ASSERT_TRUE(tx->Bucket("big")->Delete(common::Sprintf("k%04d", i)));
  EXPECT_THAT(drain(*tx->Check()), IsEmpty());
  auto st = tx->Commit();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(checkThroughEngine(), IsEmpty());
}

TEST_F(StoreCheckTest, HealthyStoreReportsNothing) {
  build();
  EXPECT_THAT(checkThroughEngine(), IsEmpty());
  db_.reset();
  EXPECT_THAT(checkBytes(readFile()), IsEmpty());
}

// Each damage is made in the file's bytes; the check through the engine (where the store still
// opens) and the check of the bytes report the same problems.
TEST_F(StoreCheckTest, ReportsEachKindOfDamageInAFile) {
  build();
  pgid bigRoot, leaf0, leaf1, flPage, highWater;
  {
    // This scope ends the read transaction before the store is closed; the ids are copied out for
    // use on the raw bytes.
    auto tx = begin(false);
    bigRoot = tx->Bucket("big")->Root();
    // Must hold before the two Branch calls: on a leaf page, the elements would not be child
    // references.
    ASSERT_TRUE(tx->TestOnlyPage(bigRoot).IsBranch());
    leaf0 = tx->TestOnlyPage(bigRoot).Branch(0).child;
    leaf1 = tx->TestOnlyPage(bigRoot).Branch(1).child;
    Meta m = *db_->TestOnlyMeta();
    flPage = m.freelist;
    highWater = m.pgid;
  }
  db_.reset();
  const std::vector<uint8_t> base = readFile();
  const uint64_t P = 4096;
  std::vector<pgid> freeIds = *FreelistIds({&base[flPage * P], P});
  // With at least two ids, dropping the first leaves a list that is not empty, and a repeat of the
  // first added at the end is not next to its twin.
  ASSERT_GE(freeIds.size(), 2u);
  // Writes the 16-bit count at header offset 10 and the ids from offset 16, 8 bytes each. Ids
  // beyond a shortened count stay in the page but are no longer part of the list.
  auto setFreeIds = [&](std::vector<uint8_t>& f, const std::vector<pgid>& ids) {
    Store<uint16_t>(&f[flPage * P + 10], uint16_t(ids.size()));
    for (size_t i = 0; i < ids.size(); i++) Store<uint64_t>(&f[flPage * P + 16 + 8 * i], ids[i]);
  };
  // The extra id goes to the end without sorting, so the check must cope with a list that is out
  // of order.
  auto with = [&](std::vector<pgid> ids, pgid extra) {
    ids.push_back(extra);
    return ids;
  };
  auto page = [](pgid id) { return "page " + std::to_string(id); };

  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<std::string> want;
    // False when the engine refuses to open the damaged file; then only the byte check can report
    // the damage.
    bool opens = true;
  };
  // The offset 16 + 16 + 8 in the root of "big" skips the page header and element 0 and lands on
  // the child id of element 1. Overwriting it cuts off leaf1, which is why leaf1 shows up as lost
  // in those cases.
  const Case cases[] = {
      {"free page dropped from the free list",
       [&](auto& f) {
         setFreeIds(f, {freeIds.begin() + 1, freeIds.end()});
       },
       {page(freeIds[0]) + ": unreachable unfreed"}},
      {"page freed twice",
       [&](auto& f) { setFreeIds(f, with(freeIds, freeIds[0])); },
       {page(freeIds[0]) + ": already freed"},
       false},
      {"page in use and freed",
       [&](auto& f) { setFreeIds(f, with(freeIds, leaf0)); },
       {page(leaf0) + ": reachable freed"}},
      {"child past the high-water mark",
       [&](auto& f) { Store<uint64_t>(&f[bigRoot * P + 16 + 16 + 8], highWater + 10); },
       {page(highWater + 10) + ": out of bounds: " + std::to_string(highWater),
        page(leaf1) + ": unreachable unfreed"}},
      {"two children share a page",
       [&](auto& f) { Store<uint64_t>(&f[bigRoot * P + 16 + 16 + 8], leaf0); },
       {page(leaf0) + ": multiple references", page(leaf1) + ": unreachable unfreed"}},
      {"leaf of the wrong kind",
       [&](auto& f) { Store<uint16_t>(&f[leaf1 * P + 8], kFreelistPageFlag); },
       {page(leaf1) + ": invalid type: freelist"}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> img = base;
    c.damage(img);
    EXPECT_THAT(checkBytes(img), ElementsAreArray(c.want)) << c.name;
    writeFile(img);
    auto db = DB::Open(path_, 0600);
    if (!c.opens) {
      ASSERT_FALSE(db) << c.name;
      EXPECT_TRUE(db.error().Is(ErrCorrupt)) << c.name;
      continue;
    }
    ASSERT_TRUE(db) << c.name << ": " << db.error().Message();
    db_ = std::move(*db);
    EXPECT_THAT(checkThroughEngine(), ElementsAreArray(c.want)) << c.name;
    // Closed before the next round writes a new image over the file.
    db_.reset();
  }
}

// StrictMode runs the check in every commit, before its meta page: a store that has lost pages
// from its free list makes the commit fail with every problem found, and the store keeps the
// state it had. The same commit without StrictMode goes through.
TEST_F(StoreCheckTest, StrictCommitOnADamagedStoreFails) {
  build();
  // A copy of the record, because the pointer would not outlast the store that is closed next.
  Meta m = *db_->TestOnlyMeta();
  db_.reset();
  std::vector<uint8_t> img = readFile();
  const uint64_t P = 4096;
  std::vector<pgid> freeIds = *FreelistIds({&img[m.freelist * P], P});
  // Two ids are removed below, so a third keeps the list from becoming empty.
  ASSERT_GE(freeIds.size(), 3u);
  // The first two free pages are lost: neither in use nor free.
  Store<uint16_t>(&img[m.freelist * P + 10], uint16_t(freeIds.size() - 2));
  // Moves the remaining ids down two slots to match the reduced count: the id at index 2 goes to
  // slot 0.
  for (size_t i = 2; i < freeIds.size(); i++) {
    Store<uint64_t>(&img[m.freelist * P + 16 + 8 * (i - 2)], freeIds[i]);
  }
  writeFile(img);
  auto put = [](Tx& tx) { return tx.Bucket("small")->Put("y", "2"); };

  open();
  db_->StrictMode = true;
  auto st = db_->Update(put);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "check fail: page " + std::to_string(freeIds[0]) +
                                      ": unreachable unfreed\npage " + std::to_string(freeIds[1]) +
                                      ": unreachable unfreed");
  EXPECT_EQ(db_->TestOnlyMeta()->txid, m.txid);
  db_.reset();
  std::vector<uint8_t> after = readFile();
  // Only the first two pages are compared: a failed commit may have written other pages, but the
  // metas decide which state the store has.
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 2 * P, after.begin()))
      << "the failed commit wrote a meta page";

  open();
  ASSERT_TRUE(db_->Update(put));
  // The id is one above the original, so the failed commit used up no transaction id.
  EXPECT_EQ(db_->TestOnlyMeta()->txid, m.txid + 1);
}

// A reader checks its own snapshot: pages a later commit freed are still its own, and pages a
// later commit took from the free list are no longer free for it.
TEST_F(StoreCheckTest, ReaderChecksItsSnapshotWhileWritersCommit) {
  build();
  auto reader = begin(false);
  ASSERT_TRUE(db_->Update([](Tx& tx) -> common::Status {
    for (int i = 0; i < 300; i += 2) {
      TRY(tx.Bucket("big")->Put(common::Sprintf("k%04d", i), std::string(90, 'x')));
    }
    return tx.DeleteBucket("outer");
  }));
  // A second commit can take pages from the free list the first one left, while the reader still
  // holds the older snapshot.
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("small")->Put("y", "2"); }));
  EXPECT_THAT(drain(*reader->Check()), IsEmpty());
  EXPECT_THAT(checkThroughEngine(), IsEmpty());
}

// Damage behind a valid checksum (anyone can recompute it): ids far past the file in both metas.
// Each check ends, reads nothing outside the file or mapping, and reports the damage.
TEST_F(StoreCheckTest, MetaIdsPastTheFile) {
  build();
  db_.reset();
  const std::vector<uint8_t> base = readFile();
  const uint64_t P = 4096;
  // Also the id of the first page that does not exist, which is the page the high-water mark
  // message names.
  const pgid pages = base.size() / P;
  const pgid huge = pgid{1} << 52;  // (huge + 1) * P wraps to 0
  // Changes the record in both meta pages, so the damage is there whichever one is chosen as
  // current. The checksum must be computed after the change and before encoding, or the record
  // would not validate.
  auto withMetas = [&](std::function<void(Meta&)> change) {
    std::vector<uint8_t> img = base;
    for (size_t at : {kPageHeaderSize, P + kPageHeaderSize}) {
      Meta m = Meta::Decode(&img[at]);
      change(m);
      m.checksum = m.Sum64();
      m.Encode(&img[at]);
    }
    return img;
  };
  auto past = [&](pgid hw) {
    return "page " + std::to_string(pages) + ": corrupt: high-water mark " + std::to_string(hw) +
           " lies past the end of the file";
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> img;
    std::string first;  // the first report
    std::string last;   // the last report
  };
  const Case cases[] = {
      {"high-water mark 2^40", withMetas([](Meta& m) { m.pgid = pgid{1} << 40; }), "",
       past(pgid{1} << 40)},
      {"root at the last id of 2^52", withMetas([&](Meta& m) {
         m.pgid = huge;
         // The id is below the claimed mark, so it is not out of bounds, only outside the file.
         // The end of that page is 2^52 * 4096 = 2^64, which wraps to 0 in 64 bits, so a bounds
         // test on a plain product would let it through.
         m.root.root = huge - 1;
       }),
       "page " + std::to_string(huge - 1) + ": corrupt: outside the file", past(huge)},
      {"free list at the last id of 2^52", withMetas([&](Meta& m) {
         m.pgid = huge;
         m.freelist = huge - 1;
       }),
       "page " + std::to_string(huge - 1) + ": corrupt: outside the file", past(huge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got = checkBytes(c.img);
    ASSERT_FALSE(got.empty());
    // Empty means the case does not pin its first report.
    if (!c.first.empty()) {
      EXPECT_EQ(got.front(), c.first);
    }
    // Looks for the message anywhere, because reports of lost pages can follow it.
    EXPECT_THAT(got, ::testing::Contains(c.last));
    writeFile(c.img);
    Options readOnly;
    readOnly.ReadOnly = true;
    auto db = DB::Open(path_, 0600, &readOnly);
    if (!db) continue;  // refused at open: nothing further to read
    db_ = std::move(*db);
    std::vector<std::string> viaEngine = checkThroughEngine();
    EXPECT_THAT(viaEngine, ::testing::Contains(c.last));
    auto tx = begin(false);
    // Lies past the file but below the damaged mark. The call itself must succeed and yield no
    // page: the outer value is the result, the inner one the optional page.
    auto far = tx->Page(int64_t(pages + 5));
    ASSERT_TRUE(far.has_value());
    EXPECT_FALSE(far->has_value());
    // The transaction ends before the store it belongs to is closed.
    tx.reset();
    db_.reset();
  }
}

TEST_F(StoreCheckTest, PageDescribesPagesOfTheSnapshot) {
  build();
  auto tx = begin(false);
  pgid bigRoot = tx->Bucket("big")->Root();
  Meta m = *db_->TestOnlyMeta();
  // Unwraps the result only, so a missing page still shows up as an empty optional.
  auto info = [&](int64_t id) { return tx->Page(id).value(); };
  EXPECT_EQ(info(0)->Type, "meta");
  EXPECT_EQ(info(int64_t(m.freelist))->Type, "freelist");
  EXPECT_EQ(info(int64_t(bigRoot))->Type, "branch");
  EXPECT_GT(info(int64_t(bigRoot))->Count, 1);
  pgid freeId = FreelistIds(tx->TestOnlyPage(m.freelist))->front();
  EXPECT_EQ(info(int64_t(freeId))->Type, "free");
  // The high-water mark is the first id outside the snapshot, so it already has no page.
  EXPECT_EQ(info(int64_t(m.pgid)), std::nullopt);  // past the snapshot
  EXPECT_EQ(info(-1), std::nullopt);
  ASSERT_TRUE(tx->Rollback());
  // A closed transaction gives an error, unlike an id without a page, which gives an empty
  // optional.
  auto ended = tx->Page(0);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrTxClosed));
}

}  // namespace
}  // namespace tarsk
