// Inside CDir: the guard of the tree walks. Walks follow symbolic links to
// directories; a link back to a directory on the walk's current path (to
// "." or to an ancestor) would walk that directory again, level after
// level. The guard keeps the identity (device, inode) of the directories
// on the current path, so that such a link is not walked a second time.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <vector>

#include "string/basic_buffer.h"

namespace Velk::IMPL {

struct DIR_IDENTITY {
  dev_t device;
  ino_t inode;
  bool operator==(const DIR_IDENTITY&) const = default;
};

// The identity of the directory a path names, links followed (without
// follow_links, of the entry itself); false when its status cannot be read.
bool GetDirIdentity(const stringEx& path, DIR_IDENTITY& identity, bool follow_links = true);

class dir_walk_guard {
 public:
  // The directory joins the walk's path, unless it is on it already:
  // false then, and the caller does not walk it.
  bool Enter(const DIR_IDENTITY& identity) {
    if (std::find(path_.begin(), path_.end(), identity) != path_.end()) return false;
    path_.push_back(identity);
    return true;
  }
  // The directory entered last leaves the walk's path.
  void Leave() noexcept { path_.pop_back(); }
  std::size_t Depth() const noexcept { return path_.size(); }

 private:
  std::vector<DIR_IDENTITY> path_;
};

}  // namespace Velk::IMPL
