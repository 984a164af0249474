// C library functions that older systems lack, the clock-based waits above
// all: each is looked up by name in the program itself once per process,
// under the library lock, and read without it afterwards.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velk::IMPL {

class clock_probe {
 public:
  explicit constexpr clock_probe(const char* name) noexcept : name_(name) {}
  clock_probe(const clock_probe&) = delete;
  clock_probe& operator=(const clock_probe&) = delete;

  // The function's address, null when the C library lacks it; the first
  // call looks it up. Throws only if the program itself cannot be opened.
  void* Get() {
    const std::intptr_t value = value_.load(std::memory_order_acquire);
    return Address(value != 0 ? value : LookUp());
  }

  // 0 not looked up yet, -1 absent, else the address.
  std::intptr_t Value() const noexcept { return value_.load(std::memory_order_acquire); }

  // Test hook: -1 forces the fallback, 0 a fresh look-up. Returns the
  // value it replaces.
  std::intptr_t Exchange(std::intptr_t value) noexcept { return value_.exchange(value, std::memory_order_acq_rel); }

 private:
  static void* Address(std::intptr_t value) noexcept {
    return value == -1 ? nullptr : reinterpret_cast<void*>(value);
  }
  std::intptr_t LookUp();

  const char* name_;
  std::atomic<std::intptr_t> value_{0};
};

}  // namespace Velk::IMPL
