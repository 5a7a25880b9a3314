/*
 * Turns a blob into text by passing its bytes to the shared hex encoder.
 */
#include "chain/data/variable_length.h"

#include "common/bytes.h"

namespace chain::data {

std::string VariableLength::String() const {
  return common::HexEncode(bytes);
}

}  // namespace chain::data
