// Shared handle: an object paired with a separately allocated atomic count.
// Copies share the object; the last handle releases it. Traits say what the
// object is (a pointer, a file descriptor, ...) and how to release it.
#pragma once

#include <utility>

#include "string/shared_count.h"

namespace Velk {

// Traits: `value_type`, `static value_type Null() noexcept` and
// `static void Release(value_type) noexcept`.
template <class Traits>
class CSharedHandle {
 public:
  // What the handle holds (a pointer, a descriptor).
  using value_type = typename Traits::value_type;

  // An empty handle: Null(), no count.
  CSharedHandle() noexcept = default;

  // Takes charge of `value`; releases it again if the count cannot be made.
  explicit CSharedHandle(value_type value) : value_(value) {
    if (value_ == Traits::Null()) return;
    try {
      count_ = IMPL::SharedCount::Make();
    } catch (...) {
      Traits::Release(value_);
      throw;
    }
  }

  // Another holder of the same object.
  CSharedHandle(const CSharedHandle& other) noexcept : value_(other.value_), count_(other.count_) {
    if (count_) IMPL::SharedCount::AddRef(count_);
  }

  // Takes over the other's share; the other is left empty.
  CSharedHandle(CSharedHandle&& other) noexcept
      : value_(std::exchange(other.value_, Traits::Null())), count_(std::exchange(other.count_, nullptr)) {}

  // Lets go of the old share (releasing the object when it was the last)
  // and holds the other's object.
  CSharedHandle& operator=(CSharedHandle other) noexcept {
    swap(other);
    return *this;
  }

  // reset().
  ~CSharedHandle() { reset(); }

  // Lets go of this handle's share; the last holder releases the object.
  // The handle is empty afterwards.
  void reset() noexcept {
    if (count_ && IMPL::SharedCount::Release(count_)) Traits::Release(value_);
    value_ = Traits::Null();
    count_ = nullptr;
  }

  // Lets go of this handle's share without releasing the object: returns
  // the object when this was the last holder, for the caller to release
  // itself (a release whose failure must be reported), else Null().
  [[nodiscard]] value_type drop_share() noexcept {
    const value_type last = count_ && IMPL::SharedCount::Release(count_) ? value_ : Traits::Null();
    value_ = Traits::Null();
    count_ = nullptr;
    return last;
  }

  // Exchanges the two handles' objects and shares.
  void swap(CSharedHandle& other) noexcept {
    std::swap(value_, other.value_);
    std::swap(count_, other.count_);
  }

  // The object; Null() for an empty handle.
  value_type get() const noexcept { return value_; }
  // True when the handle holds an object.
  explicit operator bool() const noexcept { return value_ != Traits::Null(); }
  // The holders of the object (0 for an empty handle): diagnostics.
  std::int64_t use_count() const noexcept { return IMPL::SharedCount::Value(count_); }
  // True when this handle is the object's only holder.
  bool unique() const noexcept { return count_ && IMPL::SharedCount::IsUnique(count_); }

 private:
  value_type value_ = Traits::Null();
  IMPL::shared_count* count_ = nullptr;
};

namespace IMPL {
template <class T>
struct DeleteTraits {
  using value_type = T*;
  static constexpr T* Null() noexcept { return nullptr; }
  static void Release(T* object) noexcept { delete object; }
};
}  // namespace IMPL

// A heap object shared by handles; the last handle deletes it.
template <class T>
class CSharedObject : public CSharedHandle<IMPL::DeleteTraits<T>> {
  using Base = CSharedHandle<IMPL::DeleteTraits<T>>;

 public:
  // An empty handle: no object, no count.
  CSharedObject() noexcept = default;
  // Takes charge of `object` (null gives an empty handle); deletes it again
  // if the count cannot be made. Copies share the object.
  explicit CSharedObject(T* object) : Base(object) {}

  // The object (the handle must hold one).
  T* operator->() const noexcept { return this->get(); }
  T& operator*() const noexcept { return *this->get(); }

  // reset() for objects whose destructor may throw (a file that fails to
  // close): when this was the last share, the object is destroyed here, so
  // that its failure reaches the caller. The handle is empty either way.
  void reset_reporting() {
    if (T* last = this->drop_share()) delete last;
  }
};

}  // namespace Velk
