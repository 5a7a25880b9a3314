#include "zb/storage/storage.h"

namespace zb::storage {

const common::Error& errEOF() {
  static const common::Error err = common::Error::Named("EOF");
  return err;
}

}  // namespace zb::storage
