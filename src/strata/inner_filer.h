#pragma once
// InnerFiler: shows another Filer from a fixed byte offset on, so that a file's own header (the
// SQL engine's first 16 bytes) stays out of the layers above. Every position is shifted by off.
//
// Thread safety: none of its own; calls go straight to outer.

#include <memory>

#include "strata/filer.h"

namespace strata {

class InnerFiler final : public Filer {
 public:
  // Requires: off >= 0.
  InnerFiler(std::unique_ptr<Filer> outer, int64_t off) : outer_(std::move(outer)), off_(off) {}

  common::Status BeginUpdate() override { return outer_->BeginUpdate(); }
  common::Status Close() override { return outer_->Close(); }
  common::Status EndUpdate() override { return outer_->EndUpdate(); }
  std::string Name() const override { return outer_->Name(); }
  // Passed on shifted, without checks.
  common::Status PunchHole(int64_t off, int64_t size) override;
  // A negative off (or one that cannot be shifted) is refused with ErrINVAL and outer is not
  // touched.
  IOResult ReadAt(std::span<uint8_t> b, int64_t off) override;
  common::Status Rollback() override { return outer_->Rollback(); }
  // outer's size minus off, and 0 when that is not positive.
  common::Result<int64_t> Size() override;
  common::Status Sync() override { return outer_->Sync(); }
  // Passed on shifted, without checks.
  common::Status Truncate(int64_t size) override;
  IOResult WriteAt(std::span<const uint8_t> b, int64_t off) override;

 private:
  std::unique_ptr<Filer> outer_;
  const int64_t off_;
};

std::unique_ptr<InnerFiler> NewInnerFiler(std::unique_ptr<Filer> outer, int64_t off);

}  // namespace strata
