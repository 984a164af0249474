// Test helpers of the file and directory tests: a temporary folder, the
// working directory and HOME set for a test and put back, small file
// helpers and a scenario run in a forked child.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// An environment variable set by a test and put back afterwards.
class env_var {
 public:
  explicit env_var(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  env_var(const env_var&) = delete;
  env_var& operator=(const env_var&) = delete;
  ~env_var() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  void Set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
  void Unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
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

// The open's refusal of nobody's link in root's shared sticky folder (its
// path with "/" at the end), by the operation named.
inline std::string NobodysLinkRefused(const std::string& operation, const std::string& path, const std::string& link,
                                      const std::string& folder) {
  return operation + " - failed follow a link in a shared sticky folder\n"
                     "  file path    = " + path + "\n"
                     "  link         = " + link + "\n"
                     "  link owner   = 65534\n"
                     "  folder       = " + folder + "\n"
                     "  folder owner = 0\n"
                     "  error code   = 13\n"
                     "  error desc   = the link is neither the caller's nor the folder owner's";
}

// The entry exists (a link itself, wherever it leads).
inline bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// The names in a folder, sorted, each followed by ";".
inline std::string Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + ";";
  return text;
}

// Both paths lie on one file system (or either cannot be read): the tests
// that need two are skipped then.
inline bool OnOneFileSystem(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0 || first.st_dev == second.st_dev;
}

// Descriptors open in this process.
inline int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// In a forked child: drops root to the unprivileged user 65534; false when
// the process stays privileged (the test is then skipped).
inline bool DropPrivileges() {
  if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  return ::geteuid() != 0;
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
