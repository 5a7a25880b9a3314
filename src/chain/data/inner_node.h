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
#include "chain/data/types.h"
#include "common/error.h"

namespace chain::data {

// Called with a branch number (0 to 15) and the child's hash; an error stops the walk.
using InnerNodeFunc = std::function<common::Status(int branch, const Hash256& child)>;

struct InnerNode {
  Hash256 Id;  // the node id
  NodeType Type = NT_UNKNOWN;
  std::array<Hash256, 16> Children{};

  // The text of Type; the empty text for a code beyond the node types.
  std::string_view GetType() const { return ::chain::data::String(Type); }
  HashPrefix Prefix() const { return HP_INNER_NODE; }
  NodeType GetNodeType() const { return Type; }
  uint32_t Ledger() const { return 0; }
  Hash256& GetHash() { return Id; }
  Hash256& NodeId() { return Id; }

  // Visits the non-empty branches in order; stops with the first error of f.
  common::Status Each(const InnerNodeFunc& f) const;
  // The number of non-empty branches.
  int Count() const;
  // "%s: [%s]": the type text and the non-empty children's texts in branch order, joined by ",".
  std::string String() const;
  // SHA-512 half over the prefix and the 512 child bytes.
  Hash256 ComputeHash() const;

  friend bool operator==(const InnerNode&, const InnerNode&) = default;
};

}  // namespace chain::data
