// What the libiconv and ICU converters share: the process-wide state of a
// converter back end loaded at run time. Its module lock and its API record
// (the loaded library and its functions) are each counted by the module's
// own handle and once more by every live converter, so whichever lets go
// last frees them; beside them stand the configured library path and
// whether a load was attempted. Loading the library and looking its
// functions up is one step, whose failures become the back end's messages.
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include "os/dll_loader.h"
#include "string/basic_buffer.h"
#include "string/exceptions.h"
#include "string/shared_handle.h"
#include "thread/fast_lock.h"
#include "thread/library_lock.h"

namespace Velk::IMPL {

// What every API record starts with: the loaded library, null while none is.
struct backend_library {
  CDllLoader* library = nullptr;
};

// The fixed texts of one back end's failures to add a user.
struct backend_texts {
  std::string_view add_operation;  // the operation of the messages
  std::string_view missing_api;    // what went wrong when a function is missing
  std::string_view early_fault;    // the whole message after a failed load
  std::string_view unknown_error;  // the whole message of any other failure
};

// The load failure in the back end's words: a library that did not open
// (dlllExp 1) or a missing function, with the loader's whole message.
stringEx LoadFailureText(const backend_texts& texts, const dlllExp& failure);

// "<name> (<fallback>)": both names a constructor tried, for its message.
stringEx NameWithFallback(const stringEx& name, const stringEx& fallback);

// A copy that owns its bytes (a name given as a view must outlive its
// source).
stringEx OwnedCopy(const stringEx& text);

// The count on an API record: the last one frees the record, then closes
// its library.
template <class Api>
struct api_record_traits {
  using value_type = Api*;
  static constexpr Api* Null() noexcept { return nullptr; }
  // The handle's own release drops a failure to unload.
  static void Release(Api* api) noexcept {
    try {
      Free(api);
    } catch (...) {
    }
  }
  // The unload's failure (dlllExp 2) leaves after the record is freed,
  // unless another exception is propagating.
  static void Free(Api* api) {
    CDllLoader* library = api->library;
    delete api;
    delete library;
  }
};

template <class Api, class Exp>
class backend_module {
 public:
  using lock_handle = CSharedObject<CFastLock>;
  using api_handle = CSharedHandle<api_record_traits<Api>>;

  // A converter's counts on the module, kept for the converter's whole
  // life: through them it reaches its functions and the module lock even
  // after the module's own handles are gone (a converter that outlives the
  // exit-time release).
  class user {
   public:
    user() noexcept = default;
    user(user&&) noexcept = default;
    user& operator=(user&&) = delete;
    // Counts not given back through Release go quietly.
    ~user() { Drop(*this, false); }

    explicit operator bool() const noexcept { return static_cast<bool>(api_); }
    const Api& Functions() const noexcept { return *api_.get(); }

   private:
    friend backend_module;
    lock_handle lock_;
    api_handle api_;
  };

  // The module lock held for a scope; made on first use.
  class held {
   public:
    explicit held(backend_module& module) : lock_(module.Lock()), guard_(*lock_) {}
    const lock_handle& Lock() const noexcept { return lock_; }

   private:
    lock_handle lock_;  // the lock lives while it is held
    CFastLockGuard guard_;
  };

  // `register_exit` registers the back end's exit-time release.
  explicit backend_module(void (*register_exit)() noexcept) noexcept : register_exit_(register_exit) {}
  backend_module(const backend_module&) = delete;
  backend_module& operator=(const backend_module&) = delete;

  // A new user. The first attempt loads: `open` returns the library (new
  // CDllLoader), `look_up` fills the record's functions from it. After a
  // failed load every call fails at once until `attempted` is cleared.
  template <class Open, class LookUp>
  user AddRef(const backend_texts& texts, Open&& open, LookUp&& look_up) {
    held hold(*this);
    if (!api_) api_ = api_handle(new Api{});
    if (attempted) {
      if (!api_.get()->library) throw Exp(3, stringEx::view(texts.early_fault.data(), texts.early_fault.size()));
    } else {
      attempted = true;
      if (!api_.get()->library) Load(texts, open, look_up);
    }
    user added;
    added.api_ = api_;
    added.lock_ = hold.Lock();
    return added;
  }

  // Gives a user's counts back. The last count on the record frees it and
  // unloads the library, under the module lock; a failure to unload is
  // passed on unless another exception is propagating.
  static void Release(user& gone) { Drop(gone, true); }

  // Whether the record holds a library; under the module lock.
  bool Loaded() const noexcept { return api_ && api_.get()->library; }

  // Whether a library is loaded, or `open` (run under the module lock) can
  // open one, which is closed again at once. Changes nothing.
  template <class Open>
  bool Probe(Open&& open) {
    held hold(*this);
    if (Loaded()) return true;
    CDllLoader* library;
    try {
      library = open();
    } catch (...) {
      return false;
    }
    try {
      delete library;
    } catch (...) {  // it did open
    }
    return true;
  }

  // The path the next load tries first; the next user loads again.
  void SetPath(const stringEx& new_path) {
    held hold(*this);
    path = OwnedCopy(new_path);
    attempted = false;
  }

  // Whether the calling thread holds the module lock (tests).
  bool HeldByCaller() const noexcept {
    return lock_made_.load(std::memory_order_acquire) && lock_inspector::Owner(*lock_.get()) == pthread_self();
  }

  // At normal exit: the module's own counts go, the holders cleared first.
  // A converter still alive keeps what it counts; a later user makes a new
  // lock and record, which stay to the end. `also` releases more settings
  // under the lock.
  template <class Also>
  void ReleaseAtExit(Also&& also) noexcept {
    try {
      if (!lock_made_.load(std::memory_order_acquire)) return;
      lock_handle lock = lock_;
      api_handle api;
      {
        CFastLockGuard guard(*lock);
        api = std::move(api_);
        path = stringEx();
        also();
        lock_made_.store(false, std::memory_order_release);
        lock_handle own = std::move(lock_);
      }
    } catch (...) {  // nobody left to tell at exit
    }
  }

  // Under the module lock: the configured library path and whether a load
  // was attempted.
  stringEx path;
  bool attempted = false;

 private:
  lock_handle Lock() {
    if (!lock_made_.load(std::memory_order_acquire)) {
      CFastLockGuard guard(GetLibraryLock());
      if (!lock_made_.load(std::memory_order_relaxed)) {
        lock_ = lock_handle(new CFastLock);
        if (!exit_registered_) {
          exit_registered_ = true;
          register_exit_();
        }
        lock_made_.store(true, std::memory_order_release);
      }
    }
    return lock_;
  }

  template <class Open, class LookUp>
  void Load(const backend_texts& texts, Open& open, LookUp& look_up) {
    Api& api = *api_.get();
    try {
      api.library = open();
      look_up(*api.library, api);
    } catch (const dlllExp& failure) {
      Unload(api);
      throw Exp(3, LoadFailureText(texts, failure));
    } catch (...) {
      Unload(api);
      throw Exp(3, stringEx::view(texts.unknown_error.data(), texts.unknown_error.size()));
    }
  }

  // After a failed load: the library closes, quietly, and the record is
  // empty again.
  static void Unload(Api& api) noexcept {
    CDllLoader* library = api.library;
    api = Api{};
    try {
      delete library;
    } catch (...) {  // the load failure is the one to report
    }
  }

  static void Drop(user& gone, bool report) {
    if (!gone.api_) {
      gone.lock_.reset();
      return;
    }
    lock_handle lock = std::move(gone.lock_);
    api_handle api = std::move(gone.api_);
    try {
      CFastLockGuard guard(*lock);
      if (Api* last = api.drop_share()) api_record_traits<Api>::Free(last);
    } catch (...) {
      if (report) throw;
    }
  }

  void (*register_exit_)() noexcept;
  std::atomic<bool> lock_made_{false};
  lock_handle lock_;  // valid while lock_made_
  api_handle api_;    // under the module lock
  bool exit_registered_ = false;  // under the library lock
};

}  // namespace Velk::IMPL
