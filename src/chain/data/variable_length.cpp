#include "chain/data/variable_length.h"

#include "chain/data/hex.h"

namespace chain::data {

std::string VariableLength::String() const {
  return b2h(bytes);
}

}  // namespace chain::data
