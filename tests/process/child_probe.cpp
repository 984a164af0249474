// A child program for the spawn tests: reports what it was started with,
// one "key=value" line each, so a test can compare the whole state exactly
// instead of through a shell (which opens, closes and exports things of its
// own). Plain C++: it links nothing of the library.
//
// Options (any order):
//   --wait-input   read standard input until it ends before reporting (the
//                  parent has finished what it does after the start)
//   --out=PATH     write the report to PATH instead of standard output
//                  (a detached child's standard output is /dev/null)
//   --exit=N       exit status (default 0)
//   --hold         with --out: write the report to PATH.part, rename it to
//                  PATH, then wait until killed (the test sees the report
//                  whole while the probe still holds what it inherited)
//
// Report lines: pid, ppid, sid, pgid, cwd, uid, euid, gid, egid, groups
// (blank-separated, in getgroups order), nice, fd0-fd2 (link targets, "-"
// when closed), fds (every open descriptor but the one reading its own
// directory, ascending), sigign and sigblk (the ignored and the blocked
// signals, as /proc/self/status gives them in hex), then one "env=ENTRY"
// line per environment entry in order.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t got = readlink(path.c_str(), buffer, sizeof buffer);
  return got < 0 ? std::string("-") : std::string(buffer, static_cast<std::size_t>(got));
}

std::string OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  const int own = dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (const int fd : fds) {
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text;
}

// The value of a line of /proc/self/status, "?" when there is none.
std::string StatusValue(const std::string& key) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return "?";
  std::string value = "?";
  char line[512];
  while (std::fgets(line, sizeof line, status)) {
    const std::string text(line);
    if (text.compare(0, key.size(), key) != 0 || text.size() <= key.size() || text[key.size()] != ':') continue;
    const std::size_t start = text.find_first_not_of(" \t", key.size() + 1);
    const std::size_t end = text.find_last_not_of("\n");
    value = start == std::string::npos ? "" : text.substr(start, end + 1 - start);
    break;
  }
  std::fclose(status);
  return value;
}

std::string Groups() {
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? count : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) return "?";
  std::string text;
  for (const gid_t group : groups) {
    if (!text.empty()) text += ' ';
    text += std::to_string(group);
  }
  return text;
}

}  // namespace

void Add(std::string& report, const char* key, const std::string& value) {
  report += key;
  report += '=';
  report += value;
  report += '\n';
}

int main(int argc, char** argv) {
  bool wait_input = false;
  bool hold = false;
  const char* out_path = nullptr;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wait-input") == 0)
      wait_input = true;
    else if (std::strncmp(argv[i], "--out=", 6) == 0)
      out_path = argv[i] + 6;
    else if (std::strncmp(argv[i], "--exit=", 7) == 0)
      status = std::atoi(argv[i] + 7);
    else if (std::strcmp(argv[i], "--hold") == 0)
      hold = true;
  }
  if (wait_input) {
    char buffer[256];
    for (;;) {
      const ssize_t got = read(0, buffer, sizeof buffer);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      break;
    }
  }
  // Read everything before opening the report file, so that it is not
  // listed among the descriptors.
  char cwd[4096];
  const char* here = getcwd(cwd, sizeof cwd) ? cwd : "-";
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  std::string report;
  Add(report, "pid", std::to_string(getpid()));
  Add(report, "ppid", std::to_string(getppid()));
  Add(report, "sid", std::to_string(getsid(0)));
  Add(report, "pgid", std::to_string(getpgid(0)));
  Add(report, "cwd", here);
  Add(report, "uid", std::to_string(getuid()));
  Add(report, "euid", std::to_string(geteuid()));
  Add(report, "gid", std::to_string(getgid()));
  Add(report, "egid", std::to_string(getegid()));
  Add(report, "groups", Groups());
  Add(report, "nice", std::to_string(nice_value));
  const char* const standard[] = {"fd0", "fd1", "fd2"};
  for (int fd = 0; fd <= 2; ++fd) Add(report, standard[fd], LinkTarget(std::string("/proc/self/fd/").append(std::to_string(fd))));
  Add(report, "fds", OpenDescriptors());
  Add(report, "sigign", StatusValue("SigIgn"));
  Add(report, "sigblk", StatusValue("SigBlk"));
  for (char** entry = environ; entry && *entry; ++entry) Add(report, "env", *entry);
  hold = hold && out_path;
  const std::string written = hold ? std::string(out_path) + ".part" : std::string(out_path ? out_path : "");
  FILE* out = out_path ? std::fopen(written.c_str(), "w") : stdout;
  if (!out) return 120;
  std::fwrite(report.data(), 1, report.size(), out);
  if (std::fclose(out) != 0) return 121;
  if (hold) {
    if (std::rename(written.c_str(), out_path) != 0) return 122;
    for (;;) pause();
  }
  return status;
}
