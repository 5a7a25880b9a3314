/*
 * Turns the text a statement's `explain` writes into rows, one per newline-ended line, and writes
 * the block an empty plan shows for itself.
 */
#include "zb/plan/plan.h"

#include <string_view>

#include "common/format.h"

namespace zb::plan {

common::Status explainDefaultPlan::Do(execCtx* ec, const RowFunc& f) const {
  indentWriter w;
  s->explain(ec, w);
  std::string_view text = w.String();
  std::vector<Value> row(1);
  // The text after the last newline is not a row.
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    row[0] = Value::String(std::string(text.substr(0, nl)));
    // Drops the newline too, or the next search would find it again at 0.
    text.remove_prefix(nl + 1);
    if (!TRY(f(RowID{}, row))) break;
  }
  return common::Ok();
}

void nullPlan::explain(indentWriter& w) const {
  w.format("┌Iterate no rows\n└Output field names %v\n", value::qnames(fields));
}

}  // namespace zb::plan
