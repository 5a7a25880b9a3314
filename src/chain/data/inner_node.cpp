/*
 * Walks, counts and prints the sixteen branches of an inner node. A zero hash in Children marks an
 * empty branch, which all three methods skip, so the branch numbers given to the callback can have
 * gaps.
 */
#include "chain/data/inner_node.h"

namespace chain::data {

common::Status InnerNode::Each(const InnerNodeFunc& f) const {
  for (int i = 0; i < 16; ++i) {
    if (Children[i].IsZero()) continue;
    TRY(f(i, Children[i]));
  }
  return common::Ok();
}

int InnerNode::Count() const {
  int n = 0;
  for (const Hash256& child : Children) n += child.IsZero() ? 0 : 1;
  return n;
}

std::string InnerNode::String() const {
  std::string out(GetType());
  out += ": [";
  bool first = true;
  for (const Hash256& child : Children) {
    if (child.IsZero()) continue;
    if (!first) out += ',';
    out += child.String();
    first = false;
  }
  out += ']';
  return out;
}

}  // namespace chain::data
