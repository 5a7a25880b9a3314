#pragma once
// Tree builders and a call runner shared by the built-in functions' tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zb/builtin/builtin.h"

namespace zb::builtin::testutil {

inline ExprRef Lit(Value v) {
  return std::make_shared<::zb::expr::value>(std::move(v));
}
inline ExprRef Ident(std::string name) {
  return std::make_shared<::zb::expr::ident>(std::move(name));
}

// newCall of f over literal arguments, evaluated without a map: the value's "%v <%T>" text or
// "error: " and the error's text.
inline std::string CallText(const std::string& f, std::vector<Value> args) {
  std::vector<ExprRef> nodes;
  for (auto& a : args) nodes.push_back(Lit(std::move(a)));
  auto node = newCall(f, std::move(nodes));
  if (!node) return "error: " + node.error().Message();
  auto v = (*node)->eval(nullptr, nullptr);
  if (!v) return "error: " + v.error().Message();
  return v->String() + " <" + std::string(v->TypeName()) + ">";
}

}  // namespace zb::builtin::testutil
