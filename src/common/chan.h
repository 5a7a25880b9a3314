#pragma once
// Chan<T>: the bounded first-in first-out queue through which tasks meet.
//
//   Chan<Ledger> ledgers(8);
//   producer:  if (!ledgers.Put(std::move(ledger))) return;   // closed: the ledger is dropped
//   consumer:  while (auto ledger = ledgers.Take()) save(*ledger);   // ends once closed and
//   drained
//
// - Capacity N > 0: Put waits while N items are queued; Take waits while none is.
// - Capacity 0 hands an item over directly: Put returns only once a taker has taken its item, and
//   TryPut succeeds only while a taker is waiting.
// - Close: every waiter wakes. Takers still receive the items queued before the close, in order,
//   and then kChanClosed. A Put on a closed queue drops its item and reports kChanClosed; so does
//   a capacity-0 Put whose item no taker had taken when the queue closed.
// - Waiting can end early: Take(stop_token) / Put(item, stop_token) report kChanStopped when the
//   token is stopped, TakeFor(timeout) reports kChanTimeout. A Put that ends early drops its item.
// The outcomes are named errors; compare with Is().
//
// Thread safety: every operation may be called from any thread. The queue must outlive every
// call in progress on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace common {

extern const Error kChanClosed;   // "queue closed"
extern const Error kChanStopped;  // "queue wait stopped"
extern const Error kChanTimeout;  // "queue wait timed out"
extern const Error
    kChanNotReady;  // "queue not ready": TryPut on a full queue, TryTake on an empty one

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (capacity 0: for a taker to take the item).
  Status Put(T item) { return put(std::move(item), nullptr); }
  Status Put(T item, std::stop_token stop) { return put(std::move(item), &stop); }
  // Queues the item only if that needs no wait; on kChanNotReady the item is left untouched.
  Status TryPut(T&& item);
  Status TryPut(const T& item) {
    T copy(item);
    return TryPut(std::move(copy));
  }

  // Waits for an item; kChanClosed once the queue is closed and empty.
  Result<T> Take() { return take(nullptr, nullptr); }
  Result<T> Take(std::stop_token stop) { return take(&stop, nullptr); }
  template <typename Rep, typename Period>
  Result<T> TakeFor(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    return take(nullptr, &deadline);
  }
  // An item if one is ready; kChanClosed when closed and empty, else kChanNotReady.
  Result<T> TryTake();

  // Idempotent.
  void Close();
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items queued; always 0 for capacity 0, where nothing waits in the queue itself.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return capacity_ == 0 ? 0 : items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  using Clock = std::chrono::steady_clock;

  // Waits on cv until ready() holds, the token stops or the deadline passes; returns ready().
  template <typename Ready>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            std::stop_token* stop, const Clock::time_point* deadline, Ready ready) {
    if (stop != nullptr) return cv.wait(lock, *stop, ready);
    if (deadline != nullptr) return cv.wait_until(lock, *deadline, ready);
    cv.wait(lock, ready);
    return true;
  }

  Status put(T&& item, std::stop_token* stop);
  Result<T> take(std::stop_token* stop, const Clock::time_point* deadline);
  Result<T> popFront();

  // Immutable after construction.
  const size_t capacity_;

  mutable std::mutex mu_;
  // Guarded by mu_. With capacity 0, items_ holds at most the one item being handed over.
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t putCount_ = 0;   // items ever queued; item k (from 0) is taken as take number k
  uint64_t takeCount_ = 0;  // items ever taken
  size_t waitingTakers_ = 0;
  std::condition_variable_any notEmpty_;  // an item arrived, or closed
  std::condition_variable_any notFull_;   // room freed, or closed
  std::condition_variable_any taken_;     // capacity 0: an item was taken, or closed
};

template <typename T>
Status Chan<T>::put(T&& item, std::stop_token* stop) {
  std::unique_lock lock(mu_);
  size_t room = capacity_ == 0 ? 1 : capacity_;
  if (!wait(lock, notFull_, stop, nullptr, [&] { return closed_ || items_.size() < room; })) {
    return Fail(kChanStopped);
  }
  if (closed_) return Fail(kChanClosed);
  items_.push_back(std::move(item));
  uint64_t ticket = putCount_++;
  notEmpty_.notify_one();
  if (capacity_ > 0) return Ok();
  // Hand-over: wait for a taker. The single slot means an untaken item is still ours to take back.
  bool taken = wait(lock, taken_, stop, nullptr, [&] { return closed_ || takeCount_ > ticket; });
  if (takeCount_ > ticket) return Ok();
  items_.pop_back();
  --putCount_;
  notFull_.notify_one();
  return Fail(taken ? kChanClosed : kChanStopped);
}

template <typename T>
Status Chan<T>::TryPut(T&& item) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(kChanClosed);
  bool ready = capacity_ == 0 ? items_.empty() && waitingTakers_ > 0 : items_.size() < capacity_;
  if (!ready) return Fail(kChanNotReady);
  // With capacity 0 a waiting taker is bound to take the item: a woken taker takes what it finds
  // before it reports a stop or a time-out.
  items_.push_back(std::move(item));
  ++putCount_;
  notEmpty_.notify_one();
  return Ok();
}

template <typename T>
Result<T> Chan<T>::take(std::stop_token* stop, const Clock::time_point* deadline) {
  std::unique_lock lock(mu_);
  ++waitingTakers_;  // lets a capacity-0 TryPut hand its item to this taker
  wait(lock, notEmpty_, stop, deadline, [&] { return closed_ || !items_.empty(); });
  --waitingTakers_;
  if (!items_.empty()) return popFront();
  if (closed_) return Fail(kChanClosed);
  // Neither an item nor the close ended the wait.
  return Fail(deadline != nullptr ? kChanTimeout : kChanStopped);
}

template <typename T>
Result<T> Chan<T>::TryTake() {
  std::lock_guard lock(mu_);
  if (!items_.empty()) return popFront();
  return Fail(closed_ ? kChanClosed : kChanNotReady);
}

// Requires: mu_ held and an item queued.
template <typename T>
Result<T> Chan<T>::popFront() {
  T item = std::move(items_.front());
  items_.pop_front();
  ++takeCount_;
  notFull_.notify_one();
  if (capacity_ == 0) taken_.notify_all();
  return item;
}

template <typename T>
void Chan<T>::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
  taken_.notify_all();
}

}  // namespace common
