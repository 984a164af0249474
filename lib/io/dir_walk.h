// Inside CDir: the guard of the tree walks. Walks that follow symbolic
// links to directories could reach one directory by many ways: a link back
// up the walk would walk it again level after level, and a fan of links
// (each level linking twice to the next) would walk the last level 2^n
// times. The guard keeps the identity (device, inode) of every directory
// the walk has entered, so that each is walked once, by the first way the
// walk meets it.
#pragma once

#include <sys/types.h>

#include <set>
#include <utility>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

struct DIR_IDENTITY {
  dev_t device;
  ino_t inode;
  bool operator==(const DIR_IDENTITY&) const = default;
  bool operator<(const DIR_IDENTITY& other) const noexcept {
    return std::pair(device, inode) < std::pair(other.device, other.inode);
  }
};

// The identity of the directory a path names, links followed (without
// follow_links, of the entry itself); false when its status cannot be read.
bool GetDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links = true);

class dir_walk_guard {
 public:
  // The directory is walked now, unless it was already: false then, and
  // the caller does not walk it again.
  bool Enter(const DIR_IDENTITY& identity) { return walked_.insert(identity).second; }
  // The directory was entered by the walk.
  bool Walked(const DIR_IDENTITY& identity) const { return walked_.count(identity) != 0; }
  // A directory whose walk failed and was passed over: another way to it
  // may walk it.
  void Forget(const DIR_IDENTITY& identity) { walked_.erase(identity); }

 private:
  std::set<DIR_IDENTITY> walked_;
};

}  // namespace Velk::IMPL
