// Test access to registry handles and bodies, and a recording stand-in for
// the file save (installed as the save hook).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/reg_body.h"
#include "scoped_env.h"
#include "thread/fast_lock.h"

namespace Velk::IMPL {

struct registry_test_access {
  static CFakeRegistry Bodyless() { return CFakeRegistry(nullptr, nullptr); }
  static CFakeRegistryBody* Body(const CFakeRegistry& handle) { return handle.body_; }
  static bool HasCount(const CFakeRegistry& handle) { return handle.count_ != nullptr; }
  static std::int64_t Count(const CFakeRegistry& handle) { return handle.count_ ? handle.count_->load() : 0; }
  static CFastLock& Lock(const CFakeRegistry& handle) { return handle.lock_; }
  // Hangs a copy of `subkey` under `parent` (whose body must exist).
  static void Hang(CFakeRegistry& parent, const char* name, const CFakeRegistry& subkey) {
    parent.body_->subkeys.try_emplace(stringEx(name), subkey);
  }
  static CFakeRegistry& Subkey(const CFakeRegistry& parent, const char* name) {
    return parent.body_->subkeys.at(stringEx(name));
  }
  static const REG_VALUE* Value(const CFakeRegistry& handle, const stringEx& name) {
    const auto entry = handle.body_->values.find(name);
    return entry == handle.body_->values.end() ? nullptr : &entry->second;
  }
  static void SetWorkingFile(const CFakeRegistry& handle, const char* path) {
    handle.body_->working_file = stringEx(path);
  }
  static void SetChanged(const CFakeRegistry& handle, bool changed) { handle.body_->changed = changed; }
};

}  // namespace Velk::IMPL

namespace registry_test {

using namespace Velk;
using access = IMPL::registry_test_access;

inline std::string Text(const stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }

using test_env::scoped_env;

// A test run with locks spinning (true) and not (false).
class spinning_and_not : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { old_flag_ = IMPL::SetMultiCpuFlag(GetParam() ? 1 : 0); }
  void TearDown() override { IMPL::SetMultiCpuFlag(old_flag_); }

 private:
  std::int64_t old_flag_ = 0;
};

// One call of the save stand-in.
struct save_call {
  std::string path;
  int offset;
  const CFakeRegistryBody* body;
  std::thread::id thread;
};

// Records the saves of the last releases; with `fail_path` set, a save to
// that path throws code 6 (the top flag stays set), others do what a save
// does: every flag of the tree cleared, the subkeys' working files too.
class save_recorder {
 public:
  save_recorder() { IMPL::SetRegistrySaveHook(&Hook); Current() = this; }
  ~save_recorder() {
    IMPL::SetRegistrySaveHook(nullptr);
    Current() = nullptr;
  }
  save_recorder(const save_recorder&) = delete;
  save_recorder& operator=(const save_recorder&) = delete;

  std::vector<save_call> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }
  std::string fail_path;

 private:
  static save_recorder*& Current() {
    static save_recorder* current = nullptr;
    return current;
  }
  static void ClearTree(CFakeRegistryBody& body, bool top) {
    body.changed = false;
    if (!top) body.working_file = stringEx();
    for (auto& entry : body.subkeys)
      if (CFakeRegistryBody* subkey = access::Body(entry.second)) ClearTree(*subkey, false);
  }
  static void Hook(CFakeRegistry& handle, const stringEx& path, int offset) {
    save_recorder& self = *Current();
    {
      std::lock_guard<std::mutex> hold(self.mutex_);
      self.calls_.push_back({Text(path), offset, access::Body(handle), std::this_thread::get_id()});
    }
    if (!self.fail_path.empty() && Text(path) == self.fail_path)
      throw regExp(6, stringEx("CFakeRegistry::Save - failed open file"));
    ClearTree(*access::Body(handle), true);
  }

  std::mutex mutex_;
  std::vector<save_call> calls_;
};

}  // namespace registry_test
