// Test helper: a small tmpfs mounted on a folder while the object lives,
// for real full-disk and read-only faults; mounting needs root, so tests
// skip with a message elsewhere.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

class small_tmpfs {
 public:
  explicit small_tmpfs(const std::string& path, const std::string& size = "64k") : path_(path) {
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  ~small_tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  explicit operator bool() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};
