// Test helper: a program that a user other than its owner (nobody, for the
// tests that drop root's rights) can start. Every folder on its path and
// the file itself must let others search and execute; a clone under a
// private folder (mktemp -d makes them 0700) keeps them out. Every test
// that starts a program as another user asks ForOthers for the path to
// start: the program's own where others can reach it, else a copy placed
// in a folder of its own under /tmp that others can enter; where neither
// can be had the test skips with the reason.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

namespace test_paths {

// Whether others may search every folder on the (absolute) path and
// execute the file.
inline bool OthersCanRun(const std::string& program) {
  struct stat info;
  if (program.empty() || program[0] != '/' || ::stat(program.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
    return false;
  for (std::size_t slash = program.rfind('/'); slash != 0 && slash != std::string::npos;
       slash = program.rfind('/', slash - 1)) {
    const std::string dir = program.substr(0, slash);
    if (::stat(dir.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// A path others can start the program by, or why there is none.
struct for_others {
  std::string path;  // empty: none
  std::string why;   // when none: the reason, for the test's skip
};

namespace detail {

// The folder of the copies this test process placed (made on first need,
// mode 0755 in /tmp), with the copies in it; removed when the process that
// made it exits normally, never by a child that inherited it.
class placed_copies {
 public:
  ~placed_copies() {
    if (folder_.empty() || ::getpid() != maker_) return;
    for (const auto& [program, copy] : copies_)
      if (!copy.path.empty() && copy.path != program) ::unlink(copy.path.c_str());
    ::rmdir(folder_.c_str());
  }

  const for_others& Get(const std::string& program) {
    const auto found = copies_.find(program);
    if (found != copies_.end()) return found->second;
    for_others& made = copies_[program];
    if (OthersCanRun(program)) {
      made.path = program;
    } else if (program.empty() || program[0] != '/') {
      made.why = "the program has no absolute path: " + program;
    } else {
      made.why = Place(program, made.path);
    }
    return made;
  }

 private:
  // Copies the program into the folder, executable by all: "" or why not.
  std::string Place(const std::string& program, std::string& path) {
    const std::string where = "others cannot reach " + program + ", and a copy for them ";
    if (folder_.empty()) {
      char name[] = "/tmp/velk-for-others-XXXXXX";
      if (!::mkdtemp(name)) return where + "has no folder: " + std::strerror(errno);
      folder_ = name;
      maker_ = ::getpid();
      if (::chmod(name, 0755) != 0) return where + "has a folder others cannot enter: " + std::strerror(errno);
    }
    const std::string copy = folder_ + "/" + std::to_string(copies_.size()) + "-" +
                             program.substr(program.rfind('/') + 1);
    const int from = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return where + "cannot be made (the program cannot be read): " + std::strerror(errno);
    const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool whole = to >= 0;
    struct stat info;
    whole = whole && ::fstat(from, &info) == 0;
    for (off_t done = 0; whole && done < info.st_size;) {
      const ssize_t n = ::sendfile(to, from, nullptr, static_cast<std::size_t>(info.st_size - done));
      whole = n > 0;
      done += n > 0 ? n : 0;
    }
    const int error = errno;
    ::close(from);
    whole = to >= 0 && ::fchmod(to, 0755) == 0 && ::close(to) == 0 && whole;
    if (!whole) {
      ::unlink(copy.c_str());
      return where + "cannot be made: " + std::strerror(error);
    }
    if (!OthersCanRun(copy)) return where + "in " + folder_ + " is out of their reach too";
    path = copy;
    return "";
  }

  std::string folder_;
  pid_t maker_ = 0;
  std::map<std::string, for_others> copies_;
};

}  // namespace detail

// The path by which another user can start `program` (absolute), or why
// there is none. Asked before a fork: a child between fork and exec only
// reads the answer.
inline const for_others& ForOthers(const std::string& program) {
  static detail::placed_copies copies;
  return copies.Get(program);
}

}  // namespace test_paths
