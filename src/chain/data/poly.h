#pragma once
// Poly<I>: a record held through its interface (a transaction as Transaction, a ledger entry as
// LedgerEntry) that still copies like a plain value. Copying a Poly clones the record it holds, so
// two copies never share a record. An empty Poly holds nothing; records treat it as an absent
// field.
//
// Requires: I declares `virtual std::unique_ptr<I> Clone() const`.
//
// Thread safety: a plain value; copies are independent.

#include <concepts>
#include <memory>
#include <utility>

namespace chain::data {

template <class I>
class Poly {
 public:
  Poly() = default;
  explicit Poly(std::unique_ptr<I> held) : held_(std::move(held)) {}
  template <class R>
  requires std::derived_from<std::remove_cvref_t<R>, I> Poly(
      R&& record)  // NOLINT: a record converts to its holder implicitly
      : held_(std::make_unique<std::remove_cvref_t<R>>(std::forward<R>(record))) {}

  Poly(const Poly& other) : held_(other.held_ ? other.held_->Clone() : nullptr) {}
  Poly& operator=(const Poly& other) {
    if (this != &other) held_ = other.held_ ? other.held_->Clone() : nullptr;
    return *this;
  }
  Poly(Poly&&) noexcept = default;
  Poly& operator=(Poly&&) noexcept = default;

  explicit operator bool() const { return held_ != nullptr; }
  I* get() { return held_.get(); }
  const I* get() const { return held_.get(); }
  // Requires: not empty.
  I& operator*() { return *held_; }
  const I& operator*() const { return *held_; }
  I* operator->() { return held_.get(); }
  const I* operator->() const { return held_.get(); }

 private:
  std::unique_ptr<I> held_;
};

}  // namespace chain::data
