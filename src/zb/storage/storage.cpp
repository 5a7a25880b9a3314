/*
 * Supplies the shared end-of-data error and the default walk of a temporary table, which turns
 * that error into success.
 */
#include "zb/storage/storage.h"

namespace zb::storage {

const common::Error& errEOF() {
  static const common::Error err = common::Error::Named("EOF");
  return err;
}

common::Status temp::TakeValues(const std::function<common::Result<bool>(Values&)>& visit) {
  auto it = SeekFirst();
  if (!it) {
    // On an empty table visit is never called.
    if (it.error().Is(errEOF())) return common::Ok();
    return std::unexpected(it.error());
  }
  for (;;) {
    auto kv = (*it)->Next();
    if (!kv) {
      if (kv.error().Is(errEOF())) return common::Ok();
      return std::unexpected(kv.error());
    }
    if (!TRY(visit(kv->second))) return common::Ok();
  }
}

}  // namespace zb::storage
