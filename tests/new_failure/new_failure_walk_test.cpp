// A failed operator new inside a library call, in a program that has not
// kept the fatal-error handler's new-handler (replaced_new.cpp fails the
// armed thread's Nth call): a registry save, a CSV and a JSON parse and a
// spawn each fail every call of operator new in turn, and again every heap
// call of the library's (heap_walk.h). The exception reaches the caller
// and nothing is left half-changed: the registry file holds its old image
// or the new one with nothing beside it, a parser gives whole rows or
// throws and then goes on with the row that failed, and a spawn or a shell
// command that threw leaves no child and no descriptor. A shell's caller
// whose lock cannot make its semaphore still puts the signals back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "heap_walk.h"
#include "new_seam.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/program_context.h"
#include "registry/registry.h"
#include "rows/csv_parser.h"
#include "rows/json_parser.h"
#include "string/exceptions.h"
#include "thread/fast_lock.h"

namespace {

using namespace Velk;
using heap_walk::outcome;

// The library's fatal-error module installs a new-handler that ends the
// process; this program takes it away before any test runs, so that a
// failed operator new throws std::bad_alloc to the caller.
bool library_handler_seen = false;

class without_fatal_new_handler : public testing::Environment {
 public:
  void SetUp() override {
    library_handler_seen = std::get_new_handler() != nullptr;
    std::set_new_handler(nullptr);
  }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new without_fatal_new_handler);

// What a library call threw: nothing, std::bad_alloc, or the library's
// exception (with its message).
struct thrown {
  enum { none, bad_alloc, library } kind = none;
  std::string message;
};

template <class Call>
thrown Catch(Call call) {
  thrown t;
  try {
    call();
  } catch (const std::bad_alloc&) {
    t.kind = thrown::bad_alloc;
  } catch (const vkExp& e) {
    new_seam::paused pause;
    t.kind = thrown::library;
    t.message = e.message.c_str();
  }
  return t;
}

// Open descriptors, the listing's own left out.
int Descriptors() {
  int count = -1;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// True when this process has no child at all, ended or running.
bool NoChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class folder {
 public:
  folder() {
    char pattern[] = "/tmp/velk_newfail_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~folder() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both seams, each walk's figures line naming its own.
template <class Prepare, class Op, class Check>
void WalkBoth(const std::string& what, Prepare prepare, Op op, Check check, const heap_walk::options& o = {}) {
  heap_walk::Report(what + ", operator new",
                    heap_walk::Walk<new_seam::seam>(what + " (operator new)", prepare, op, check, o));
  heap_walk::Report(what + ", heap calls", heap_walk::Walk<heap_walk::heap_seam>(what + " (heap)", prepare, op, check, o));
}

TEST(NewFailure, TheProgramRunsWithoutTheLibrarysNewHandler) {
  EXPECT_TRUE(library_handler_seen) << "the fatal-error module did not install its new-handler";
  EXPECT_EQ(std::get_new_handler(), nullptr);
  // Disarmed before any check: a check's own message allocates. The call
  // is explicit, as a new-expression whose result goes unused may be elided.
  new_seam::Arm(1);
  bool thrown = false;
  try {
    ::operator delete(::operator new(sizeof(int)));
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  const std::uint64_t made = new_seam::Made();
  new_seam::Disarm();
  EXPECT_TRUE(thrown);
  EXPECT_EQ(made, 1u);
}

// A save by path replaces the file whole: after success the new image is
// there, after a failure the old one or the new one, and nothing else is in
// the folder; the registry itself is unchanged and saves again.
TEST(NewFailureWalk, RegistrySave) {
  const folder dir;
  const std::string path = dir / "settings.reg";
  std::string old_image;
  {
    CFakeRegistry old;
    old.WriteValue("version", std::uint32_t{1});
    old.Save(stringEx(path.c_str()), 0);
    old_image = Read(path);
  }
  CFakeRegistry reg;
  reg.WriteValue("name", stringEx("a registry saved under failing allocations"));
  reg.WriteValue("count", std::uint64_t{1234567890123});
  for (int i = 0; i < 12; ++i) {
    CFakeRegistry key = reg.GainSubkey(stringEx(("key" + std::to_string(i)).c_str()));
    key.WriteValue("text", stringEx(std::string(40 + i, 'a' + i).c_str()));
    key.WriteValue("list", reg_string_list{stringEx("x"), stringEx("y;z")});
    key.GainSubkey("empty");
  }
  byteEx image;
  reg.Save(image);
  const std::string new_image(reinterpret_cast<const char*>(image.data()), image.length());
  ASSERT_NE(new_image, old_image);
  thrown t;
  WalkBoth(
      "registry save", [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << old_image; },
      [&] {
        t = Catch([&] { reg.Save(stringEx(path.c_str()), 0); });
        return t.kind == thrown::none ? outcome::done : outcome::failed;
      },
      [&](outcome got) {
        if (t.kind == thrown::library) ADD_FAILURE() << "a library exception for memory running out:\n" << t.message;
        // A failure may come after the new image is in place (the
        // working file's name made afterwards), never a success before.
        const std::string now = Read(path);
        if (got == outcome::done)
          EXPECT_TRUE(now == new_image) << "success reported without the new image";
        else
          EXPECT_TRUE(now == old_image || now == new_image) << "neither the old image nor the new one";
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.reg"});
        byteEx again;
        reg.Save(again);
        EXPECT_TRUE(again == image) << "the registry changed";
      });
}

// Rows with an empty field, quotes, a line end inside a field and a long
// field.
std::vector<std::vector<std::string>> Rows() {
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 24; ++r)
    rows.push_back({"row " + std::to_string(r), "", "a \"quoted\" word", "two\nlines", std::string(r * 13, 'z'), "end"});
  return rows;
}

// The rows as CSV: quoted where a field holds a quote, a comma or a line
// end, inner quotes doubled.
std::string CsvText(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) text += ',';
      std::string quoted;
      for (char c : row[i]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      text += row[i].find_first_of("\",\n") == std::string::npos ? row[i] : "\"" + quoted + "\"";
    }
    text += "\n";
  }
  return text;
}

// The rows as the JSON writer's arrays of strings, one a line.
std::string JsonText(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) text += ',';
      text += '"';
      for (char c : row[i]) text += c == '"' ? std::string("\\\"") : c == '\n' ? std::string("\\n") : std::string(1, c);
      text += '"';
    }
    text += "]\n";
  }
  return text;
}

// Every row read, whole or not at all: the rows read before a failure are
// the first ones, and the reads after it go on with the row that failed.
template <class Parser, class Open>
void RowWalk(const std::string& what, const std::string& text, Open open) {
  const std::vector<std::vector<std::string>> want = Rows();
  Parser parser;
  std::vector<std::vector<std::string>> got_rows;
  thrown t;
  auto read_all = [&] {
    std::vector<stringEx> row;
    while (parser.GetNextRow(row)) {
      new_seam::paused pause;
      std::vector<std::string> plain;
      for (const stringEx& field : row) plain.emplace_back(field.c_str(), field.length());
      got_rows.push_back(std::move(plain));
    }
  };
  WalkBoth(
      what,
      [&] {
        parser.Close();
        got_rows.clear();
        open(parser, text);
      },
      [&] {
        t = Catch(read_all);
        return t.kind == thrown::none ? outcome::done : outcome::failed;
      },
      [&](outcome got) {
        if (t.kind == thrown::library) ADD_FAILURE() << "a library exception for memory running out:\n" << t.message;
        ASSERT_LE(got_rows.size(), want.size());
        EXPECT_TRUE(std::equal(got_rows.begin(), got_rows.end(), want.begin())) << "a row read in part";
        if (got == outcome::failed) read_all();  // on from the row that failed
        EXPECT_EQ(got_rows, want);
      });
}

TEST(NewFailureWalk, CsvParseFromMemory) {
  const std::string text = CsvText(Rows());
  RowWalk<CCsvParser>("CSV parse from memory", text, [](CCsvParser& parser, const std::string& bytes) {
    parser.Open(byteEx(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), ',', '"',
                stringEx("\n"));
  });
}

// A buffer smaller than a row: rows run across refills.
TEST(NewFailureWalk, CsvParseFromAFile) {
  const folder dir;
  const std::string path = dir / "rows.csv";
  std::ofstream(path, std::ios::binary) << CsvText(Rows());
  RowWalk<CCsvParser>("CSV parse from a file", "", [&](CCsvParser& parser, const std::string&) {
    parser.Open(stringEx(path.c_str()), ',', '"', stringEx("\n"), 64);
  });
}

TEST(NewFailureWalk, JsonParseFromAFile) {
  const folder dir;
  const std::string path = dir / "rows.json";
  std::ofstream(path, std::ios::binary) << JsonText(Rows());
  RowWalk<CJsonParser>("JSON parse from a file", "",
                       [&](CJsonParser& parser, const std::string&) { parser.Open(stringEx(path.c_str()), 64); });
}

// A spawn with pipes, by posix_spawnp and by fork (a working folder): it
// starts the child and gives its output, or throws and leaves no child and
// no descriptor of its own.
TEST(NewFailureWalk, Spawn) {
  const std::vector<stringEx> no_env;
  for (const bool fork_path : {false, true}) {
    const stringEx dir(fork_path ? "/" : "");
    CProcess warm;
    CPipe out, in;
    warm.Create(&out, &in, stringEx("cat"), dir, no_env, -1, false, false);
    in.Close();
    ASSERT_TRUE(warm.Wait());
  }
  ASSERT_TRUE(NoChildLeft());
  const int descriptors = Descriptors();
  for (const bool fork_path : {false, true}) {
    const stringEx dir(fork_path ? "/" : "");
    CProcess child;
    CPipe out, err, in;
    thrown t;
    WalkBoth(
        fork_path ? "spawn by fork" : "spawn by posix_spawnp",
        [&] {
          child = CProcess();
          out = CPipe();
          err = CPipe();
          in = CPipe();
        },
        [&] {
          t = Catch([&] { child.Create(&out, &err, &in, stringEx("cat"), dir, no_env, -1, false, false); });
          return t.kind == thrown::none ? outcome::done : outcome::failed;
        },
        [&](outcome got) {
          if (t.kind == thrown::library) ADD_FAILURE() << "a library exception for memory running out:\n" << t.message;
          if (got == outcome::done) {
            ASSERT_EQ(in.Write("ok", 2), 2);
            in.Close();
            char text[3] = {};
            EXPECT_EQ(out.ReadAll(text, 2, true), 2u);
            EXPECT_STREQ(text, "ok");
            EXPECT_TRUE(child.Wait());
            EXPECT_EQ(child.GetExitCode(), 0);
          } else {
            EXPECT_FALSE(child.IsValid());
          }
          child = CProcess();
          out.Close();
          err.Close();
          in.Close();
          EXPECT_TRUE(NoChildLeft()) << "a child left behind";
          EXPECT_EQ(Descriptors(), descriptors) << "a descriptor left open";
        });
  }
}

// SIGINT's and SIGQUIT's handlers, which a shell's caller ignores while it
// waits.
std::string InterruptAndQuit() {
  struct sigaction interrupt {}, quit{};
  sigaction(SIGINT, nullptr, &interrupt);
  sigaction(SIGQUIT, nullptr, &quit);
  const auto name = [](const struct sigaction& a) {
    return a.sa_handler == SIG_IGN ? "ignored" : a.sa_handler == SIG_DFL ? "default" : "handled";
  };
  return std::string("SIGINT ") + name(interrupt) + ", SIGQUIT " + name(quit);
}

// A shell whose registration fails (the table's entry, after the shell has
// started) is killed and collected before the failure leaves: no shell is
// left running or unwaited, and the caller's signals are as before.
TEST(NewFailureWalk, ShellCommand) {
  ASSERT_TRUE(NoChildLeft());
  const std::string signals = InterruptAndQuit();
  const stringEx command("exit 3");
  int status = 0;
  thrown t;
  heap_walk::Report(
      "shell command, operator new",
      heap_walk::Walk<new_seam::seam>(
          "shell command (operator new)", [] {},
          [&] {
            t = Catch([&] { status = RunShellCmd(command); });
            return t.kind == thrown::none ? outcome::done : outcome::failed;
          },
          [&](outcome got) {
            if (t.kind == thrown::library) ADD_FAILURE() << "a library exception for memory running out:\n" << t.message;
            if (got == outcome::done) {
              EXPECT_EQ(status, 3 << 8);
            }
            EXPECT_TRUE(NoChildLeft()) << "a shell left behind";
            EXPECT_EQ(InterruptAndQuit(), signals);
            int ignored = 0;
            while (::waitpid(-1, &ignored, 0) > 0) {
            }
          }));
}

// The registration's failure meets a shell that would run until told to
// end: it is killed, not waited for (a shell left to end by itself is let
// go after some twenty seconds, and the test fails).
TEST(NewFailure, AShellWhoseRegistrationFailsIsKilled) {
  const folder dir;
  const std::string go = dir / "go";
  const stringEx command(("while [ ! -e " + go + " ]; do sleep 0.01; done").c_str());
  std::ofstream(go).put('\n');
  RunShellCmd(command);  // what a first call makes once
  new_seam::Arm(0);
  RunShellCmd(command);
  const std::uint64_t calls = new_seam::Disarm();
  std::filesystem::remove(go);
  std::atomic<bool> returned{false};
  bool let_go = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 20000 && !returned.load(); ++i) ::usleep(1000);
    if (!returned.load()) {
      let_go = true;
      std::ofstream(go).put('\n');
    }
  });
  // The last call of a run is the registration's.
  new_seam::Arm(calls);
  const thrown t = Catch([&] { RunShellCmd(command); });
  const std::uint64_t made = new_seam::Made();
  new_seam::Disarm();
  returned = true;
  watchdog.join();
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(t.kind, thrown::bad_alloc);
  EXPECT_FALSE(let_go) << "the shell was waited for, not killed";
  EXPECT_TRUE(NoChildLeft());
  std::ofstream(go).put('\n');  // a shell left running ends
  int ignored = 0;
  while (::waitpid(-1, &ignored, 0) > 0) {
  }
}

// Whether the thread waits in a futex (a lock's semaphore), as the kernel
// tells of a thread blocked in a system call.
bool WaitsInAFutex(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

// The lock of the shells' callers is contended when a caller is done and
// its semaphore cannot be made at first (its allocation fails): the caller
// still puts SIGINT and SIGQUIT back only under the lock, once it gets it,
// so that no shell started meanwhile saves "ignore" as their dispositions;
// the lock serves the next shell, which puts them back too. Fault: the
// caller put them back without the lock and returned at once.
TEST(NewFailure, AShellsCallerPutsTheSignalsBackOnlyUnderItsLock) {
  const folder dir;
  const std::string started = dir / "started", go = dir / "go";
  const stringEx command(("touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.01; done").c_str());
  const std::string signals = InterruptAndQuit();
  CFastLock& lock = IMPL::ShellWaitersLock();
  lock.Destroy();  // the next contention makes its semaphore
  std::ofstream(go).put('\n');
  std::atomic<int> phase{0};
  std::atomic<pid_t> caller_thread{0};
  int status = -1;
  std::uint64_t made = 0;
  std::thread caller([&] {
    caller_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    RunShellCmd(command);  // what a first call makes once
    new_seam::Arm(0);
    RunShellCmd(command);
    const std::uint64_t calls = new_seam::Disarm();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    // The only call beyond the count: the contended lock's semaphore.
    new_seam::Arm(calls + 1);
    status = RunShellCmd(command);
    made = new_seam::Made();
    new_seam::Disarm();
    phase = 3;
  });
  while (phase.load() != 1) std::this_thread::yield();
  std::filesystem::remove(go);
  std::filesystem::remove(started);
  phase = 2;
  while (!std::filesystem::exists(started)) ::usleep(1000);
  lock.Lock();
  std::ofstream(go).put('\n');
  // The caller, done, either waits for this lock or (the fault) returns
  // without it.
  while (phase.load() != 3 && !WaitsInAFutex(caller_thread.load())) ::usleep(1000);
  const bool returned = phase.load() == 3;
  EXPECT_TRUE(lock.HeldByCaller()) << "the caller let go of a lock it did not get";
  lock.Unlock();
  caller.join();
  EXPECT_FALSE(returned) << "the caller put the signals back without the lock";
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(InterruptAndQuit(), signals);
  EXPECT_EQ(RunShellCmd(stringEx("exit 4")), 4 << 8);
  EXPECT_EQ(InterruptAndQuit(), signals);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
