/*
 * Derived errors are new values that keep the identity and detail of their source, which stays
 * unchanged. Identities come from one counter shared by the whole process.
 */
#include "common/error.h"

#include <atomic>

namespace common {

Error Error::Named(std::string message) {
  // Starts at 1 because 0 marks an anonymous error, which Is() never matches.
  static std::atomic<uint64_t> next{1};
  Error err(std::move(message));
  err.kind_ = next.fetch_add(1, std::memory_order_relaxed);
  return err;
}

Error Error::Wrap(std::string_view context) const {
  Error err(std::string(context) + ": " + message_);
  err.kind_ = kind_;
  err.detail_ = detail_;
  return err;
}

Error Error::WithMessage(std::string message) const {
  Error err(std::move(message));
  err.kind_ = kind_;
  err.detail_ = detail_;
  return err;
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  Error err = *this;
  err.detail_ = std::move(detail);
  return err;
}

}  // namespace common
