// Start-up and exit of the library's units. Each unit first has the modules
// it depends on set themselves up, through their module counters, then
// builds its own globals and registers their release at normal exit. The
// helpers here need no start-up of their own: everything is constant
// initialised, so they work from the first unit on.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace Velk::IMPL {

// A record of tags, kept for diagnostics: the first N as a C string, and
// how many were noted in all.
template <std::size_t N>
struct tag_log {
  char tags[N + 1] = {};
  std::size_t count = 0;

  void note(char tag) noexcept {
    if (count < N) tags[count] = tag;
    ++count;
  }
  const char* text() const noexcept { return tags; }
};

// The modules, in the order in which a unit asks for them.
enum class module_tag : char { errhnd = 'E', limits = 'L', time = 'T', registry = 'R', lock = 'K' };

// Every module counter call made through module_use, in start-up order.
inline constinit tag_log<1023> module_use_trace;

// A unit's one-byte hold on a module: building it calls the module's
// counter with its address. Define them first in a unit, in the order of
// module_tag; they have no exit-time action.
template <auto Counter, module_tag Tag>
struct module_use {
  module_use() noexcept {
    module_use_trace.note(static_cast<char>(Tag));
    Counter(this);
  }
};

// Storage for a global that a unit's start-up builds and a routine that it
// registers releases at exit. Plain bytes get no compiler-registered
// destructor, so the object is released exactly once, by that routine; the
// all-zero bytes read before the build are a string's empty state.
template <class T>
class unit_global {
 public:
  template <class... Args>
  T& build(Args&&... args) {
    return *::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // As noexcept as T's destructor: one that may throw lets its failure reach
  // the caller's handler instead of ending the process.
  void release() noexcept(std::is_nothrow_destructible_v<T>) { get().~T(); }
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

// A global built at compile time and never destroyed: usable from the first
// unit's start-up to the very end of the process. What it holds that must
// go at exit, its unit's registered release lets go of, leaving the object
// in a usable state.
template <class T>
union constant_global {
  constexpr constant_global() : value() {}
  constexpr ~constant_global() {}

  T value;
};

// Exit-time releases, one tag each: as registered and as they ran.
inline constinit tag_log<63> exit_registrations;
inline constinit tag_log<63> exit_releases;

template <char Tag, void (*Release)() noexcept>
void ExitRelease() noexcept {
  Release();
  exit_releases.note(Tag);
}

// Registers Release to run at normal exit; the C library runs the
// registered routines in the reverse order of registration.
template <char Tag, void (*Release)() noexcept>
void RegisterExitRelease() noexcept {
  if (std::atexit(&ExitRelease<Tag, Release>) == 0) exit_registrations.note(Tag);
}

}  // namespace Velk::IMPL
