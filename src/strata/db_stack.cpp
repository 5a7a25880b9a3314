/*
 * Stacks the layers bottom up inside one DBStack, which owns what the upper layers borrow as raw
 * pointers, and closes them top down.
 */
#include "strata/db_stack.h"

#include "strata/os_filer.h"

namespace strata {

common::Result<std::unique_ptr<DBStack>> OpenDBStack(std::unique_ptr<OSFile> db,
                                                     std::unique_ptr<OSFile> log,
                                                     std::span<const WALOption> opts) {
  auto s = std::make_unique<DBStack>();
  s->log = std::move(log);
  s->inner = NewInnerFiler(NewOSFiler(std::move(db)), kDBHeaderSize);
  s->filer = TRY(NewACIDFiler(s->inner.get(), s->log.get(), opts));
  s->alloc = TRY(NewAllocator(s->filer.get(), &s->allocOptions));
  s->alloc->Compress = true;
  return s;
}

common::Status DBStack::Close() {
  alloc.reset();
  common::Status st = filer->Close();
  // Runs even when closing the filer failed, so one failure does not skip the other; the filer's
  // error wins.
  common::Status logSt = log->Close();
  if (!st) return st;
  return logSt;
}

}  // namespace strata
