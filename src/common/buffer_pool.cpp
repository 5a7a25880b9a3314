#include "common/buffer_pool.h"

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace common {
namespace {

constexpr int kMinShift = 6;       // 64-byte buffers at least
constexpr int kMaxKeptShift = 22;  // idle buffers above 4 MiB are freed
constexpr size_t kIdleBytesPerClass = size_t{1} << 22;

// One list of idle buffers per capacity 2^k.
struct SizeClass {
  std::mutex mu;
  std::vector<uint8_t*> idle;  // guarded by mu
};

std::array<SizeClass, 64>& classes() {
  // Never destroyed: buffers may be released by static destructors after the pool would be gone.
  static auto* all = new std::array<SizeClass, 64>();
  return *all;
}

int shiftFor(size_t n) {
  if (n <= (size_t{1} << kMinShift)) return kMinShift;
  return std::bit_width(n - 1);
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      cap_(std::exchange(other.cap_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }
  return *this;
}

void Buffer::Release() {
  if (data_ == nullptr) return;
  uint8_t* data = std::exchange(data_, nullptr);
  int shift = std::countr_zero(std::exchange(cap_, 0));
  size_ = 0;
  if (shift <= kMaxKeptShift) {
    SizeClass& c = classes()[shift];
    std::lock_guard lock(c.mu);
    if (c.idle.size() < (kIdleBytesPerClass >> shift)) {
      c.idle.push_back(data);
      return;
    }
  }
  delete[] data;
}

Buffer TakeBuffer(size_t n, bool zeroed) {
  int shift = shiftFor(n);
  size_t cap = size_t{1} << shift;
  uint8_t* data = nullptr;
  if (shift <= kMaxKeptShift) {
    SizeClass& c = classes()[shift];
    std::lock_guard lock(c.mu);
    if (!c.idle.empty()) {
      data = c.idle.back();
      c.idle.pop_back();
    }
  }
  if (data == nullptr) {
    // Zero once, so that every byte is initialised from the start. A failed allocation is
    // std::bad_alloc even where the allocator is told to return null rather than end the process.
    data = new (std::nothrow) uint8_t[cap]();
    if (data == nullptr) throw std::bad_alloc();
  } else if (zeroed) {
    std::memset(data, 0, n);
  }
  return Buffer(data, n, cap);
}

}  // namespace common
