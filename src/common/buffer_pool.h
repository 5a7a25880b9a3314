#pragma once
// Reusable byte buffers. Page images, block contents and codec output are taken from one
// process-wide pool and go back to it when their owner drops them, so that a steady workload
// does not allocate.
//
//   common::Buffer page = common::TakeBuffer(4096, /*zeroed=*/true);
//   ...                                   // page's storage returns to the pool at scope end
//
// Capacities are powers of two from 64 bytes; the pool keeps at most 4 MiB of idle buffers per
// capacity and none above 4 MiB.
//
// Thread safety: TakeBuffer may be called from any thread; one Buffer is a plain value owned by
// one task.

#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

// A byte buffer lent by the pool. Like a vector it has a length and a capacity; unlike one,
// changing the length within the capacity neither allocates nor clears bytes (every byte of the
// storage is always initialised, to zero or to what an earlier user wrote). Move-only.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<uint8_t>() { return span(); }
  operator std::span<const uint8_t>() const { return span(); }

  // Requires: n <= capacity().
  void SetSize(size_t n) { size_ = n; }

  // Gives the storage back to the pool now; the buffer is then empty with capacity 0.
  void Release();

 private:
  friend Buffer TakeBuffer(size_t n, bool zeroed);
  Buffer(uint8_t* data, size_t size, size_t cap) : data_(data), size_(size), cap_(cap) {}

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A buffer of length n from the pool. With zeroed its first n bytes are 0; otherwise they hold
// whatever the buffer's previous user left there. Throws std::bad_alloc when no memory is left.
Buffer TakeBuffer(size_t n, bool zeroed = false);

}  // namespace common
