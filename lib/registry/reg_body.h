// CFakeRegistryBody, one key: its name-ordered values and subkeys, working
// file, changed flag, quota and lock, shared by the handles that point at
// it. Beside it the registry's internal access to handles and the one way
// every map entry of a subkey is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "registry/registry.h"

namespace Velk {

// A key's values and its subkeys (handles of their bodies), by name in
// the registry's name order.
using reg_value_map = std::map<stringEx, REG_VALUE, reg_name_less>;
using reg_subkey_map = std::map<stringEx, CFakeRegistry, reg_name_less>;

// The quota of every new body.
inline constexpr std::int64_t reg_new_quota = 0x40000000;

// The shared body of a registry key: values, sub-keys, quota and lock.
struct CFakeRegistryBody {
  reg_value_map values;    // the key's values
  reg_subkey_map subkeys;  // the key's subkeys
  // Full path of the file the tree is saved to; empty for none.
  stringEx working_file;
  bool changed = false;                // changed since it was loaded or saved
  std::int64_t quota = reg_new_quota;  // the byte budget of its image
  CFastLock lock;                      // guards the body
  // Beyond the key's own fields, for the positions of step-by-step walks:
  // a number no other body ever had, and a count of the erasures from
  // either map (a position that sees either differ seeks again by name).
  std::uint64_t serial = NextSerial();
  std::uint64_t erase_generation = 0;

  CFakeRegistryBody() = default;
  CFakeRegistryBody(const CFakeRegistryBody&) = delete;
  CFakeRegistryBody& operator=(const CFakeRegistryBody&) = delete;
  // Releases, in order, the lock's semaphore, the working file, the
  // subkeys (each through the release list: a subkey body whose last
  // handle this was saves first) and the values. A save failure passes on
  // once everything is freed, unless another exception is unwinding.
  ~CFakeRegistryBody() noexcept(false);

  // A serial no body had before.
  static std::uint64_t NextSerial() noexcept;
};

namespace IMPL {

// The registry's own access to the fields of a handle.
struct reg_internals {
  static CFakeRegistryBody* Body(const CFakeRegistry& handle) noexcept { return handle.body_; }
  static shared_count* Count(const CFakeRegistry& handle) noexcept { return handle.count_; }
  static CFastLock& Lock(const CFakeRegistry& handle) noexcept { return handle.lock_; }
  // Takes the share out of a handle without locking: only for handles
  // nobody else can reach (a map node taken out, a local).
  static reg_share Take(CFakeRegistry& handle) noexcept {
    const reg_share share{handle.body_, handle.count_};
    handle.body_ = nullptr;
    handle.count_ = nullptr;
    return share;
  }
  // Swaps the shares of two handles without locking (the caller holds
  // what needs holding).
  static void SwapShares(CFakeRegistry& a, CFakeRegistry& b) noexcept {
    std::swap(a.body_, b.body_);
    std::swap(a.count_, b.count_);
  }
  static CFakeRegistry Adopt(reg_share share) noexcept { return CFakeRegistry(share.body, share.count); }
  // Shares the body of a handle whose lock the caller holds into a handle
  // without a body that nobody else can reach yet (a result being made):
  // what the copying constructor does, without taking the lock again.
  static void ShareHeld(CFakeRegistry& target, const CFakeRegistry& source) noexcept {
    target.body_ = source.body_;
    target.count_ = source.count_;
    if (target.count_) SharedCount::AddRef(target.count_);
  }
  // A new counted body with the settings of a new key.
  static reg_share NewShare();
  // Gives up the handle's own share (its lock held), through the
  // exclusive-access record when an access is under way.
  static void DropOwnShare(CFakeRegistry& handle, reg_share share) { handle._DropOwnShare(share); }
  static const REG_VALUE& ReadInternal(const CFakeRegistry& handle, const stringEx& name) {
    return handle.__ReadInternalValue(name);
  }
};

// The size GetKeyInfo counts for a value: 32, plus the payload's length for
// the buffer codes, saturated at 4294967295.
std::uint32_t KeyInfoValueSize(std::int32_t type, std::size_t payload_length) noexcept;

// The place of a step-by-step walk: the entry it designates (or the end),
// with what tells whether that place still holds: the body's serial and
// erase generation when it was set, and the entry's name to seek again by.
template <class Map>
struct reg_pos_cell {
  typename Map::iterator at{};
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  stringEx name;
  bool at_end = false;
};
struct reg_value_cell : reg_pos_cell<reg_value_map> {};
struct reg_subkey_cell : reg_pos_cell<reg_subkey_map> {};

// Exclusive access of one handle: per successful Begin, the body whose
// lock it took and the shares the handle gave up since (kept alive, since
// that lock is still held, and dropped once End released it).
struct reg_access_stack {
  struct level {
    CFakeRegistryBody* body;
    std::vector<reg_share> dropped;
  };
  std::vector<level> levels;
};

// Shares taken out of maps and handles, released one after another rather
// than by nested destructors: no map ever destroys a handle (whose release
// may save and throw), and a deep tree needs no stack per level. A share
// whose decrement reaches 0 first runs the save test (when asked for),
// then gives its body's subkey shares to the list and frees the body.
class reg_release_list {
 public:
  reg_release_list() = default;
  reg_release_list(const reg_release_list&) = delete;
  reg_release_list& operator=(const reg_release_list&) = delete;
  ~reg_release_list();  // releases what is left, dropping failures

  // `save`: the save test runs when the share turns out to be the last
  // (subkey shares always have it).
  void Add(reg_share share, bool save);
  // A share whose holder's decrement already reached 0.
  void AddLast(reg_share share, bool save);
  // Takes the handle out of its node, erases the node and queues the share.
  void TakeEntry(CFakeRegistryBody& parent, reg_subkey_map::iterator entry);
  // Every entry of the map, in name order.
  void TakeAll(CFakeRegistryBody& parent);
  // Releases everything queued; then rethrows the first save failure,
  // unless another exception is unwinding (then it is dropped).
  void Run();

 private:
  struct item {
    reg_share share;
    bool save;
    bool counted_out;  // the decrement to 0 is done
  };
  // Room for `more` items, growing geometrically.
  void Room(std::size_t more);
  // Frees a body and its count; its subkeys join the list.
  void FreeBody(reg_share share) noexcept;

  std::vector<item> items_;
  std::exception_ptr first_failure_;
};

// What ReleaseShare does once its decrement reached 0.
void ReleaseLastShare(reg_share share, bool save);

// Drops a share; the last one frees the body (after the save test with
// `save`), and subkey bodies freed with it run theirs. Without a body
// freed, nothing is allocated: one decrement, inline (every handle's
// release comes here).
inline void ReleaseShare(reg_share share, bool save) {
  if (share.count && share.count->fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseLastShare(share, save);
}

// Drops a share without the save test of that body (assignment,
// _PrepareWrite); subkey bodies freed with it still save.
inline void DropShare(reg_share share) { ReleaseShare(share, false); }

// Erases one subkey entry: the handle is taken out of its node first and
// released after the erasure, never inside the map.
void EraseSubkeyEntry(CFakeRegistryBody& parent, reg_subkey_map::iterator entry);

}  // namespace IMPL

}  // namespace Velk
