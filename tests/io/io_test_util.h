// Test helpers of the file and directory tests: a temporary folder, the
// working directory and HOME set for a test and put back, small file
// helpers and a scenario run in a forked child.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "string/basic_buffer.h"
#include "string/exceptions.h"

namespace io_test {

inline std::string Str(const Velk::stringEx& s) { return std::string(s.data() ? s.data() : "", s.length()); }
inline Velk::stringEx Ex(std::string_view s) { return Velk::stringEx(s.data(), s.size()); }

// A fresh folder (under /tmp unless told) by its real path, with "/" at
// the end; removed with everything in it (permissions given back first).
class temp_dir {
 public:
  explicit temp_dir(const std::string& base = "/tmp") {
    std::string name = base + "/velk-io-XXXXXX";
    if (!::mkdtemp(name.data())) {
      name = "/tmp/velk-io-XXXXXX";  // no such file system here
      if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    }
    char* real = ::realpath(name.c_str(), nullptr);
    path_ = std::string(real) + "/";
    std::free(real);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error))
      if (!it->is_symlink(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
  }

  // The folder with "/" at the end, and a path in it.
  const std::string& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// Sets the working directory and HOME for the test's time.
class cwd_home {
 public:
  cwd_home() : cwd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (const char* home = std::getenv("HOME")) home_ = home;
  }
  cwd_home(const cwd_home&) = delete;
  cwd_home& operator=(const cwd_home&) = delete;
  ~cwd_home() {
    if (cwd_ >= 0) {
      [[maybe_unused]] const int ignored = ::fchdir(cwd_);
      ::close(cwd_);
    }
    home_ ? ::setenv("HOME", home_->c_str(), 1) : ::unsetenv("HOME");
  }

  static void Cd(const std::string& dir) { ASSERT_EQ(::chdir(dir.c_str()), 0) << dir; }
  static void Home(const char* value) { value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME"); }

 private:
  int cwd_;
  std::optional<std::string> home_;
};

inline void WriteText(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

inline void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Descriptors open in this process.
inline int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs `scenario` in a forked child and returns the text it gave back, or a
// note when the child ended without giving one.
inline std::string InChild(const std::function<std::string()>& scenario) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    std::string text;
    try {
      text = scenario();
    } catch (const Velk::vkExp& e) {
      text = "<vkExp " + std::to_string(e.code) + "> " + Str(e.message);
    } catch (...) {
      text = "<other exception>";
    }
    for (std::string_view rest = text; !rest.empty();) {
      const ssize_t n = ::write(pipe_ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "<child ended with status " + std::to_string(status) + ">";
  return text;
}

}  // namespace io_test
