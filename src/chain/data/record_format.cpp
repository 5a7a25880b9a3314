/*
 * Prints a code that has a name either as that name or as its number, as the verb asks.
 */
#include "chain/data/record_format.h"

namespace chain::data::detail {

void formatCode(common::Formatter& f, std::string_view name, int64_t code, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
      f.FormatString(name, verb);
      return;
    case 'd':
    case 'x':
    case 'X':
      f.FormatInteger(code, verb);
      return;
    default:
      // Verbs outside both groups print neither form.
      f.BadVerb(verb);
  }
}

}  // namespace chain::data::detail
