#pragma once
// What the B-tree's source files share: the tree record and the reads and writes of the
// root-pointer block and of pages. Not part of the module's contract.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/buffer_pool.h"
#include "common/error.h"
#include "strata/btree.h"
#include "strata/btree_page.h"

namespace strata {

struct BTree::state {
  std::shared_ptr<btreeStore> store;
  int64_t root = 0;  // handle of the root-pointer block
  Collation collate;
  uint64_t serial = 0;  // raised at the start of every modifying operation
  bool mem = false;
};

common::Error nilTree();

// The root page's handle from the root-pointer block (0: the tree is empty).
common::Result<int64_t> readRoot(BTree::state& t);
common::Status writeRoot(BTree::state& t, int64_t h);

// Reads page h into b and checks its length. A zero handle is damage reported at the offset of
// the page that referred to it (from).
common::Status readPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from);
// As readPage, requiring a data page (readDataPage) or an index page (readIndexPage); a page of
// the other kind is damage. minItems: the least items the caller reads.
common::Status readDataPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from,
                            int minItems = 0);
common::Status readIndexPage(btreeStore& a, int64_t h, common::Buffer& b, int64_t from);
common::Status writePage(btreeStore& a, int64_t h, const common::Buffer& b);
// As readPage and readDataPage, for reads that search the page where it lies: the store's View.
common::Result<std::shared_ptr<const Bytes>> viewPage(btreeStore& a, int64_t h, int64_t from);
common::Result<std::shared_ptr<const Bytes>> viewDataPage(btreeStore& a, int64_t h, int64_t from,
                                                          int minItems);

bool isIndexPage(const common::Buffer& b);

// The siblings under the same parent: (left, right), 0 where there is none.
std::pair<int64_t, int64_t> siblings(const btreeIndexPage* parent, int parentIndex);

// The descent's view of the page above the current one.
struct parentRef {
  std::optional<btreeIndexPage> page;
  int64_t h = 0;
  int index = -1;
  btreeIndexPage* get() { return page ? &*page : nullptr; }
};

// The first (last) data page and its handle; none for an empty tree.
common::Result<std::optional<std::pair<btreeDataPage, int64_t>>> edgePage(BTree::state& t,
                                                                          bool last);

}  // namespace strata
