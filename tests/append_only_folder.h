// Test helper: a folder's append-only flag (chattr +a) set while the
// object lives, for the real failures of a folder that takes new names and
// lets none go. Setting it needs root and a file system with the flag
// (ext4, not tmpfs): Set() says why not, for the test's skip.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace test_folders {

// The folder's append-only flag, set until Clear() or the object's end.
class append_only_folder {
 public:
  explicit append_only_folder(const std::string& folder) : folder_(folder) {}
  append_only_folder(const append_only_folder&) = delete;
  append_only_folder& operator=(const append_only_folder&) = delete;
  ~append_only_folder() { Clear(); }
  // Sets the flag: "", or why it cannot be set here.
  std::string Set() {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    std::string why;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      why = std::string("no flags here: ") + std::strerror(errno);
    } else {
      flags |= FS_APPEND_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        why = std::string("the append-only flag is refused: ") + std::strerror(errno);
      else
        set_ = true;
    }
    if (fd >= 0) ::close(fd);
    return why;
  }
  void Clear() {
    if (!set_) return;
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) set_ = false;
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string folder_;
  bool set_ = false;
};

}  // namespace test_folders
