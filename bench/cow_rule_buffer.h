// The copy-on-write storage rule of the library's strings alone, for the
// benchmarks that time it beside stringEx and std::string: a malloc block
// with a separately allocated count, read (acquire, as a copy released by
// another thread must be seen) before each write to see that nobody shares
// the block; a terminator behind the last element of a text (put_at, a
// byte store's write, keeps none); growth by half as much again in 32-byte
// steps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {

class RuleBuffer {
 public:
  RuleBuffer() = default;
  RuleBuffer(const RuleBuffer&) = delete;
  RuleBuffer& operator=(const RuleBuffer&) = delete;
  ~RuleBuffer() {
    std::free(data_);
    delete count_;
  }
  void push_back(char c) {
    char* const data = data_;
    const std::size_t n = length_;
    if (count_ && capacity_ >= n + 2 && count_->load(std::memory_order_acquire) == 1) [[likely]] {
      length_ = n + 1;
      data[n] = c;
      data[n + 1] = 0;
      return;
    }
    Grow(n + 2);
    data_[length_++] = c;
    data_[length_] = 0;
  }
  void append(const char* p, std::size_t n) {
    if (!count_ || capacity_ - length_ < n + 1 || count_->load(std::memory_order_acquire) != 1) [[unlikely]]
      Grow(length_ + n + 1);
    if (n == 1)
      data_[length_] = *p;
    else
      std::memcpy(data_ + length_, p, n);
    length_ += n;
    data_[length_] = 0;
  }
  void append(const char* s) { append(s, std::strlen(s)); }
  // A byte at a position within or just behind the content (a byte store's
  // Put): the count read before the write, no terminator.
  void put_at(std::size_t pos, char c) {
    const std::size_t length = length_;
    if (pos <= length && pos < capacity_ && count_ && count_->load(std::memory_order_acquire) == 1) [[likely]] {
      data_[pos] = c;
      if (pos == length) length_ = length + 1;
      return;
    }
    Grow(pos + 1);
    data_[pos] = c;
    if (pos >= length_) length_ = pos + 1;
  }
  void reserve(std::size_t n) {
    if (capacity_ < n + 1) Grow(n + 1);
  }
  void clear() {
    length_ = 0;
    if (data_) data_[0] = 0;
  }
  const char* data() const { return data_; }
  std::size_t size() const { return length_; }

 private:
  [[gnu::noinline]] void Grow(std::size_t need) {
    if (!count_) count_ = new std::atomic<std::int64_t>(1);
    capacity_ = std::max(need | 31, capacity_ + capacity_ / 2);
    data_ = static_cast<char*>(std::realloc(data_, capacity_));
    if (!data_) std::abort();
  }

  char* data_ = nullptr;
  std::atomic<std::int64_t>* count_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace bench
