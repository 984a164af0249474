// Test helpers for the process-shared objects: names unique to the run and
// removed whatever happens, forked children that talk with the test over
// pipes, and a gate that lets several children go at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace proc_test {

// Names of the run's objects ("velk-ps-<pid>-<n>-<tag>", without the "/"
// the classes put in front). Every name handed out is removed, as a
// semaphore, as a shared-memory object and as an event's companion, when
// the set goes away: also when the test fails half-way.
class Names {
 public:
  Names() = default;
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;
  ~Names() {
    for (const std::string& name : names_) {
      const std::string full = "/" + name;
      sem_unlink(full.c_str());
      shm_unlink(full.c_str());
      shm_unlink((full + ".lock").c_str());
    }
  }

  std::string Make(std::string_view tag) {
    static int counter = 0;
    names_.push_back("velk-ps-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + std::string(tag));
    return names_.back();
  }

 private:
  std::vector<std::string> names_;
};

inline bool ShmExists(const std::string& name) {
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline bool SemExists(const std::string& name) {
  sem_t* sem = sem_open(("/" + name).c_str(), 0);
  if (sem == SEM_FAILED) return errno == EACCES;  // there, but not for this user to open
  sem_close(sem);
  return true;
}

// How many mappings of the shared-memory object this process has.
inline int Mappings(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  const std::string needle = "/dev/shm/" + name;
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.size() >= needle.size() && line.compare(line.size() - needle.size(), needle.size(), needle) == 0) ++count;
  return count;
}

// One direction of talk: messages of any text, each sent whole.
class Line {
 public:
  Line() = default;
  Line(int read_fd, int write_fd) : read_(read_fd), write_(write_fd) {}

  void Say(std::string_view text) const {
    const std::uint32_t length = static_cast<std::uint32_t>(text.size());
    WriteAll(&length, sizeof length);
    WriteAll(text.data(), text.size());
  }
  // The next message; empty after 5 s without one.
  std::string Hear() const {
    std::uint32_t length = 0;
    if (!ReadAll(&length, sizeof length)) return {};
    std::string text(length, '\0');
    if (!ReadAll(text.data(), length)) return {};
    return text;
  }

 private:
  void WriteAll(const void* data, std::size_t size) const {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t done = write(write_, at, size);
      if (done <= 0) return;
      at += done;
      size -= static_cast<std::size_t>(done);
    }
  }
  bool ReadAll(void* data, std::size_t size) const {
    char* at = static_cast<char*>(data);
    while (size > 0) {
      pollfd ready{read_, POLLIN, 0};
      if (poll(&ready, 1, 5000) != 1) return false;
      const ssize_t done = read(read_, at, size);
      if (done <= 0) return false;
      at += done;
      size -= static_cast<std::size_t>(done);
    }
    return true;
  }

  int read_ = -1;
  int write_ = -1;
};

// Lets children that wait in Pass go together when the test opens it.
// Made before the children are forked.
class Gate {
 public:
  Gate() {
    if (pipe(fds_) != 0) ADD_FAILURE() << "no pipe";
  }
  ~Gate() {
    Open();
    close(fds_[0]);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // In a child: waits until the test opens the gate.
  void Pass() {
    close(fds_[1]);
    char byte;
    pollfd ready{fds_[0], POLLIN, 0};
    if (poll(&ready, 1, 5000) == 1) (void)!read(fds_[0], &byte, 1);
  }
  // In the test: every child in Pass goes on at once.
  void Open() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A forked process running `body(line)`; its exit status is the body's
// result (99 when it throws). The line carries messages both ways. A child
// still running when the object goes away is killed.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      int status = 99;
      try {
        status = body(Line(down[0], up[1]));
      } catch (...) {
      }
      _exit(status);
    }
    close(down[0]);
    close(up[1]);
    line_ = Line(up[0], down[1]);
    fds_[0] = up[0];
    fds_[1] = down[1];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  // Kills the child with SIGKILL and collects it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void Say(std::string_view text) const { line_.Say(text); }
  // The child's next message; a test failure when none comes.
  std::string Hear() const {
    std::string text = line_.Hear();
    if (text.empty()) ADD_FAILURE() << "the child said nothing";
    return text;
  }
  // The exit status, or -1 when the child did not exit normally.
  int Wait() {
    int status = 0;
    const pid_t pid = pid_;
    pid_ = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // The same, but a child still running after `limit` is killed and gives
  // -2 (a hang).
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done != 0) {
        pid_ = -1;
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -2;  // the destructor kills it
      usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  Line line_;
  int fds_[2] = {-1, -1};
};

}  // namespace proc_test
