#pragma once
// An inner node of the ledger's transaction or state tree: 16 branches, each the hash of a child or
// the zero hash for an empty branch. Its hash is SHA-512 half over the prefix MIN and the 16 child
// hashes in branch order (512 bytes), empty branches as zero bytes.
//
// Thread safety: a plain value.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chain/data/hash.h"
#include "chain/data/hashable.h"
#include "chain/data/types.h"
#include "common/error.h"

namespace chain::data {

// Called with a branch number (0 to 15) and the child's hash; an error stops the walk.
using InnerNodeFunc = std::function<common::Status(int branch, const Hash256& child)>;

struct InnerNode final : Hashable {
  Hash256 Id;  // the node id
  data::NodeType Type = NT_UNKNOWN;
  std::array<Hash256, 16> Children{};

  // The text of Type; the empty text for a code beyond the node types.
  std::string_view GetType() const override { return ::chain::data::String(Type); }
  HashPrefix Prefix() const override { return HP_INNER_NODE; }
  data::NodeType NodeType() const { return Type; }
  uint32_t Ledger() const { return 0; }
  Hash256& GetHash() override { return Id; }
  const Hash256& GetHash() const override { return Id; }
  Hash256& NodeId() { return Id; }
  const Hash256& NodeId() const { return Id; }

  // Visits the non-empty branches in order; stops with the first error of f.
  common::Status Each(const InnerNodeFunc& f) const;
  // The number of non-empty branches.
  int Count() const;
  // "%s: [%s]": the type text and the non-empty children's texts in branch order, joined by ",".
  std::string String() const;
};

}  // namespace chain::data
