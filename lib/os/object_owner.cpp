// Owners of named shared objects (see object_owner.h).
#include "os/object_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace Velk {

// Puts the prefix between the folder's slash and the name, whose first character (its own slash)
// is dropped: "/queue" with prefix "x." ends in "/x.queue". An empty name is skipped, since
// length() - 1 would wrap around.
stringEx IMPL::PathInFolder(const stringEx& full_name, std::string_view prefix) {
  stringEx path(shared_objects_folder);
  path.append("/", 1).append(prefix.data(), prefix.size());
  if (!full_name.empty()) path.append(full_name.c_str() + 1, full_name.length() - 1);
  return path;
}

stringEx IMPL::RemovalAdvice(const stringEx& full_name, std::string_view companion_suffix) {
  stringEx advice("a creator killed half-way leaves it so; once no process uses it, remove ");
  const stringEx path = PathInFolder(full_name);
  advice.append(path.c_str(), path.length());
  if (!companion_suffix.empty()) {
    advice.append(" and ").append(path.c_str(), path.length());
    advice.append(companion_suffix.data(), companion_suffix.size());
  }
  return advice;
}

// The folder's owner is accepted besides the caller's effective user; when the folder cannot be
// examined, the answer is no.
bool IMPL::MayTake(uid_t owner, ShareWith share) noexcept {
  if (share == ShareWith::AnyUser || owner == geteuid()) return true;
  struct stat folder;
  return stat(shared_objects_folder, &folder) == 0 && owner == folder.st_uid;
}

stringEx IMPL::UserText(uid_t user) {
  std::vector<char> buffer(1024);
  passwd record;
  passwd* found = nullptr;
  // Doubles the buffer from 1024 up to 65536 bytes, seven attempts at most. Any other result ends
  // the loop, and without a record `found` stays null, leaving just "uid 1000".
  while (getpwuid_r(user, &record, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < 65536)
    buffer.resize(buffer.size() * 2);
  std::string text = "uid " + std::to_string(user);
  // pw_name points into `buffer`, which must outlive this copy. The result reads like "daemon (uid
  // 1)".
  if (found && found->pw_name && *found->pw_name) text = std::string(found->pw_name) + " (" + text + ")";
  return stringEx(text.data(), text.size());
}

// lstat describes a symbolic link itself, not its target.
bool IMPL::StateOfPath(const stringEx& path, struct stat& state) noexcept { return lstat(path.c_str(), &state) == 0; }

bool IMPL::OwnerOfPath(const stringEx& path, uid_t& owner) noexcept {
  struct stat state;
  if (!StateOfPath(path, state)) return false;
  owner = state.st_uid;
  return true;
}

// Tells whether the mapping that starts at `address` still belongs to the file now under `path`,
// which differs once the name has been removed and created again. `state` describes the path's
// file even when the answer is false because of a mismatch.
bool IMPL::StateOfMapped(const void* address, const stringEx& path, struct stat& state) noexcept {
  if (!StateOfPath(path, state)) return false;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return true;  // no /proc: the name's file is all there is to go by
  // "start-end perms offset major:minor inode path"
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  bool same = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t start = 0, end = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The skipped %*s fields do not count, hence five. Device numbers are hexadecimal: "00:1a"
    // gives major 0, minor 26.
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %x:%x %llu", &start, &end, &major, &minor, &inode) != 5)
      continue;
    // Only an exact start matches; an address inside a mapping finds nothing and yields false.
    if (start != wanted) continue;
    // Inode numbers are unique only within one device, so both must agree.
    same = makedev(major, minor) == state.st_dev && inode == state.st_ino;
    break;
  }
  std::fclose(maps);
  return same;
}

}  // namespace Velk
