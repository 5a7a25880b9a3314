#include "tarsk/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarsk/freelist.h"

namespace tarsk {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr size_t P = 4096;

struct Elem {
  std::string key;
  std::string value;
  uint32_t flags = 0;
};

std::string bucketValue(pgid root) {
  std::string v(kBucketHeaderSize, '\0');
  BucketHeader{root, 0}.Encode(reinterpret_cast<uint8_t*>(v.data()));
  return v;
}

// 16 zero bytes, then an empty leaf page header.
std::string emptyInlineBucket() {
  std::string v = bucketValue(0) + std::string(kPageHeaderSize, '\0');
  PageHeader{0, kLeafPageFlag, 0, 0}.Encode(reinterpret_cast<uint8_t*>(v.data()) + 16);
  return v;
}

// A store image built page by page, as the engine lays pages out.
class Image {
 public:
  explicit Image(pgid pages) : bytes_(pages * P) {
    meta_.pgid = pages;
    meta_.pageSize = P;
  }

  uint8_t* at(pgid id) { return bytes_.data() + id * P; }

  void leaf(pgid id, const std::vector<Elem>& elems, uint32_t overflow = 0) {
    std::vector<std::tuple<uint32_t, std::string, std::string>> rows;
    for (const auto& e : elems) rows.emplace_back(e.flags, e.key, e.value);
    page(id, kLeafPageFlag, overflow, rows, {});
  }
  void branch(pgid id, const std::vector<std::pair<std::string, pgid>>& children) {
    std::vector<std::tuple<uint32_t, std::string, std::string>> rows;
    std::vector<pgid> ids;
    for (const auto& [k, child] : children) {
      rows.emplace_back(0, k, "");
      ids.push_back(child);
    }
    page(id, kBranchPageFlag, 0, rows, ids);
  }
  void freelist(pgid id, const std::vector<pgid>& ids) {
    Freelist f;
    f.SetIds(ids);
    std::fill(at(id), at(id) + P, 0);
    PageHeader{id, 0, 0, 0}.Encode(at(id));
    f.Write(at(id));
    meta_.freelist = id;
  }
  void root(pgid id) { meta_.root.root = id; }

  CheckSource source() const {
    CheckSource src;
    src.meta = meta_;
    src.page = [this](pgid id) -> PageView {
      if ((id + 1) * P > bytes_.size()) return {};
      const uint8_t* p = bytes_.data() + id * P;
      uint64_t size = (uint64_t(PageHeader::Decode(p).overflow) + 1) * P;
      return {p, std::min<uint64_t>(size, bytes_.size() - id * P)};
    };
    auto ids = FreelistIds(src.page(meta_.freelist));
    if (ids) src.freed = *ids;
    return src;
  }

 private:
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
      uint32_t pos = uint32_t(p + data - e);
      if (flags == kLeafPageFlag) {
        Store<uint32_t>(e, eflags);
        Store<uint32_t>(e + 4, pos);
        Store<uint32_t>(e + 8, uint32_t(k.size()));
        Store<uint32_t>(e + 12, uint32_t(v.size()));
      } else {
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
  Meta meta_;
};

// Pages: 0-1 metas, 2 free list [4], 3 root leaf, 4 free, 5 branch of bucket "a" over leaves 6
// and 7 (7 runs over page 8). Bucket "b" is inline. High-water mark 9.
Image healthy() {
  Image img(9);
  img.freelist(2, {4});
  img.root(3);
  img.leaf(3, {{"a", bucketValue(5), kBucketLeafFlag},
               {"b", emptyInlineBucket(), kBucketLeafFlag},
               {"k", "v"}});
  img.branch(5, {{"m", 6}, {"n", 7}});
  img.leaf(6, {{"m", "1"}});
  img.leaf(7, {{"n", std::string(5000, 'x')}}, 1);
  return img;
}

std::vector<std::string> check(const Image& img) {
  std::vector<std::string> texts;
  CheckPages(img.source(), [&](common::Error e) { texts.push_back(e.Message()); });
  return texts;
}

TEST(Check, HealthyStoreReportsNothing) {
  EXPECT_THAT(check(healthy()), IsEmpty());
}

TEST(Check, ReportsEachKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void(Image&)> damage;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"page neither used nor free",
       [](Image& i) { i.freelist(2, {}); },
       {"page 4: unreachable unfreed"}},
      {"page freed twice",
       [](Image& i) {
         i.freelist(2, {4, 4});
       },
       {"page 4: already freed"}},
      {"free list names a page in use",
       [](Image& i) {
         i.freelist(2, {4, 6});
       },
       {"page 6: reachable freed"}},
      {"free list names a meta page",
       [](Image& i) {
         i.freelist(2, {0, 4});
       },
       {"page 0: reachable freed"}},
      {"free list names a page past the end",
       [](Image& i) {
         i.freelist(2, {4, 20});
       },
       {"page 20: out of bounds: 9"}},
      {"two children share a page",
       [](Image& i) {
         i.branch(5, {{"m", 6}, {"n", 6}});
       },
       {"page 6: multiple references", "page 7: unreachable unfreed",
        "page 8: unreachable unfreed"}},
      {"two buckets share a root",
       [](Image& i) {
         i.leaf(3,
                {{"a", bucketValue(5), kBucketLeafFlag}, {"c", bucketValue(5), kBucketLeafFlag}});
       },
       {"page 5: multiple references"}},
      {"branch names itself",
       [](Image& i) {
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
      {"tree page of another kind",
       [](Image& i) { Store<uint16_t>(i.at(6) + 8, 0x20); },
       {"page 6: invalid type: unknown<20>"}},
      {"free-list page in a tree",
       [](Image& i) {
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
    Image img = healthy();
    c.damage(img);
    EXPECT_THAT(check(img), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Check, DescribesPages) {
  Image img = healthy();
  auto page = img.source().page;
  EXPECT_EQ(DescribePage(7, page(7), false), (PageInfo{7, "leaf", 1, 1}));
  EXPECT_EQ(DescribePage(5, page(5), false), (PageInfo{5, "branch", 2, 0}));
  EXPECT_EQ(DescribePage(2, page(2), false), (PageInfo{2, "freelist", 1, 0}));
  EXPECT_EQ(DescribePage(4, page(4), true), (PageInfo{4, "free", 0, 0}));
  Store<uint16_t>(img.at(4) + 8, 0x40);
  EXPECT_EQ(DescribePage(4, page(4), false), (PageInfo{4, "unknown<40>", 0, 0}));
}

TEST(Check, FreelistIdsReadsBothCountForms) {
  for (size_t n : {size_t(0), size_t(3), size_t(65534), size_t(70000)}) {
    std::vector<pgid> ids;
    for (size_t i = 0; i < n; i++) ids.push_back(pgid(i + 2));
    Freelist f;
    f.SetIds(ids);
    std::vector<uint8_t> buf(f.Size());
    f.Write(buf.data());
    auto got = FreelistIds({buf.data(), buf.size()});
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, ids) << n;
    // A count that promises more ids than the page holds is refused.
    EXPECT_FALSE(FreelistIds({buf.data(), buf.size() - 1})) << n;
  }
}

}  // namespace
}  // namespace tarsk
