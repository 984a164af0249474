// Running command lines with their output captured, limits and time-outs.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "failure_test_util.h"
#include "leak_check.h"
#include "process/process.h"

namespace Velk {
namespace {

using failure_test::Thrown;

const std::vector<stringEx> no_env;

// The text, checking the zero behind it as every string keeps it.
std::string Str(const stringEx& text) {
  if (text.data()) {
    EXPECT_EQ(text.data()[text.length()], '\0');
  }
  return std::string(text.data() ? text.data() : "", text.length());
}

stringEx Sh(const std::string& script) { return stringEx(("sh -c '" + script + "'").c_str()); }

// The time-out of a run that must not time out: whatever the load, the
// child's own progress (its end, the limit) comes first. A run ends as soon
// as its child does, so it costs nothing.
constexpr unsigned never_ms = 600000;
constexpr std::int64_t never_us = 600000000;
const CTimeSpan never_span(never_us);

// Whether RunSysCmd takes arguments of these types.
template <class... Args>
concept RunSysCmdAccepts = requires(Args&&... args) { CProcess::RunSysCmd(std::forward<Args>(args)...); };

using Text = const stringEx&;
using Output = stringEx&;
using Env = const std::vector<stringEx>&;

// Every form takes its own arguments, literals of either sign too.
static_assert(RunSysCmdAccepts<Text, Output, Output, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, std::size_t, unsigned, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, int, unsigned, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, int, int, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, std::size_t, CTimeSpan, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, int, const CTimeSpan&, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, unsigned, CTimeSpan, bool, Text, int, Env>);
// A span in the limit's place, with the limit after it, is refused: it
// would have passed as the milliseconds form's limit.
static_assert(!RunSysCmdAccepts<Text, Output, CTimeSpan, std::size_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, const CTimeSpan&, std::size_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, CTimeSpan, int, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, CTimeSpan, unsigned, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, CTimeSpan, CTimeSpan, bool, Text, int, Env>);
// An integer time-out of 32 bits or fewer is milliseconds; a wider one,
// which may well hold a span's microseconds, is refused rather than taken
// as milliseconds.
static_assert(RunSysCmdAccepts<Text, Output, std::size_t, std::uint32_t, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, std::size_t, std::int32_t, bool, Text, int, Env>);
static_assert(RunSysCmdAccepts<Text, Output, std::size_t, std::uint16_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, std::size_t, std::int64_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, std::size_t, std::uint64_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, int, long long, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, std::size_t, std::size_t, bool, Text, int, Env>);
static_assert(!RunSysCmdAccepts<Text, Output, std::size_t, const std::int64_t&, bool, Text, int, Env>);

TEST(ProcessRunner, ExitCodeAndOutputOfEachForm) {
  stringEx out, err;
  EXPECT_EQ(CProcess::RunSysCmd(Sh("printf abc; exit 3"), out, false, stringEx(), -1, no_env), 3);
  EXPECT_EQ(Str(out), "abc");
  EXPECT_EQ(CProcess::RunSysCmd(Sh("printf abc >&2; exit 3"), out, false, stringEx(), -1, no_env), 3);
  EXPECT_EQ(Str(out), "abc");
  EXPECT_EQ(CProcess::RunSysCmd(Sh("printf abc >&2; printf x; exit 3"), out, err, false, stringEx(), -1, no_env), 3);
  EXPECT_EQ(Str(out), "x");
  EXPECT_EQ(Str(err), "abc");
  EXPECT_EQ(CProcess::RunSysCmd(Sh("printf abc; exit 3"), out, 3, never_ms, false, stringEx(), -1, no_env), 3);
  EXPECT_EQ(Str(out), "abc");
  EXPECT_EQ(CProcess::RunSysCmd(Sh("printf abc; exit 3"), out, 3, never_span, false, stringEx(), -1, no_env), 3);
  EXPECT_EQ(Str(out), "abc");
  EXPECT_EQ(CProcess::RunSysCmd(stringEx("false"), out, false, stringEx("/"), -1, no_env), 1);
}

TEST(ProcessRunner, OutputOverTheLimit) {
  stringEx out;
  const stringEx command = Sh("printf abcd; sleep 5");
  for (int form = 3; form <= 4; ++form) {
    const auto failure = Thrown<procExp>([&] {
      if (form == 3)
        CProcess::RunSysCmd(command, out, 3, never_ms, false, stringEx(), -1, no_env);
      else
        CProcess::RunSysCmd(command, out, 3, never_span, false, stringEx(), -1, no_env);
    });
    EXPECT_EQ(failure.code, 35);
    EXPECT_EQ(failure.message, "CProcess::RunSysCmd - output buffer overflow\n  command = " + Str(command) +
                                   "\n  limit   = 3");
    EXPECT_EQ(Str(out), "abc");  // the limit's bytes of what was read stay, terminated
  }
}

// Past the limit the output keeps the limit's first bytes and no more,
// however far the read that passed it went; output as long as the limit
// is taken whole.
TEST(ProcessRunner, OutputKeepsAtMostTheLimit) {
  const struct {
    std::size_t limit;
    std::size_t written;
  } rows[] = {{4096, 5120}, {4096, 4097}, {100, 1024}, {1, 2}, {0, 1}, {4096, 4096}};
  for (const auto& r : rows)
    for (const int form : {3, 4}) {
      SCOPED_TRACE("limit " + std::to_string(r.limit) + ", " + std::to_string(r.written) + " bytes written, form " +
                   std::to_string(form));
      const bool over = r.written > r.limit;
      // One past the limit is killed as it sleeps; one within it ends.
      const stringEx command = Sh("printf %0" + std::to_string(r.written) + "d 0" + (over ? "; sleep 5" : ""));
      stringEx out;
      const auto run = [&] {
        return form == 3 ? CProcess::RunSysCmd(command, out, r.limit, never_ms, false, stringEx(), -1, no_env)
                         : CProcess::RunSysCmd(command, out, r.limit, never_span, false, stringEx(), -1,
                                               no_env);
      };
      if (over)
        EXPECT_EQ(Thrown<procExp>(run).code, 35);
      else
        EXPECT_EQ(run(), 0);
      EXPECT_EQ(out.length(), std::min(r.limit, r.written));
      EXPECT_EQ(Str(out).find_first_not_of('0'), std::string::npos);
    }
}

TEST(ProcessRunner, EndlessWriterStopsAtTheLimit) {
  stringEx out;
  const auto failure = Thrown<procExp>(
      [&] { CProcess::RunSysCmd(stringEx("yes"), out, 100000, never_ms, false, stringEx(), -1, no_env); });
  EXPECT_EQ(failure.code, 35);
  EXPECT_EQ(out.length(), 100000u);
}

// Both waits time out in both forms: for output, and for the end of a child
// that closed its output; each form names its time-out in its own unit.
// Neither child ends or writes by itself, so only the time-out can end the
// run. The second must close its output before its time-out passes: the
// one step here that a clock decides, a shell's start against 2 s.
TEST(ProcessRunner, TimeOuts) {
  const stringEx silent = stringEx("sleep infinity");
  const stringEx closed = Sh("exec >&- 2>&-; exec sleep infinity");
  for (const int form : {3, 4})
    for (const bool output_closed : {false, true}) {
      SCOPED_TRACE(std::to_string(form) + (output_closed ? " waiting the end" : " waiting output"));
      const stringEx& command = output_closed ? closed : silent;
      const unsigned timeout_ms = output_closed ? 2000 : 300;
      stringEx out;
      const auto failure = Thrown<procExp>([&] {
        if (form == 3)
          CProcess::RunSysCmd(command, out, 100, timeout_ms, false, stringEx(), -1, no_env);
        else
          CProcess::RunSysCmd(command, out, 100, CTimeSpan(timeout_ms * std::int64_t{1000}), false, stringEx(), -1,
                              no_env);
      });
      EXPECT_EQ(failure.code, 36);
      EXPECT_EQ(failure.message, std::string("CProcess::RunSysCmd - command timed out (") +
                                     (output_closed ? "waiting terminate" : "waiting output") +
                                     ")\n  command = " + Str(command) + "\n  timeout = " +
                                     std::to_string(timeout_ms) + (form == 3 ? "" : "000us"));
    }
}

// The pids of the process's children, zombies too.
std::vector<std::string> ChildPids() {
  std::vector<std::string> pids;
  for (const std::string& child : leak_check::ChildProcesses()) pids.push_back(child.substr(0, child.find(' ')));
  return pids;
}

// The children there now that were not `before`: each left running or
// uncollected.
std::vector<std::string> ChildrenLeft(const std::vector<std::string>& before) {
  std::vector<std::string> left;
  for (const std::string& child : leak_check::ChildProcesses())
    if (std::find(before.begin(), before.end(), child.substr(0, child.find(' '))) == before.end())
      left.push_back(child);
  return left;
}

// The runner's empty-read hook of the tests below: its calls, and the
// write end of the pipe that tells their child to go on.
std::atomic<int> hook_calls{0};
int hook_fd = -1;

// While it lives, the runner's first empty read tells the child to go on
// (a line on a pipe that the child reads: Wait() in its command line) and
// waits for the child's end, leaving it to collect: the child has ended
// before the runner looks again.
class go_on_first_empty_read {
 public:
  go_on_first_empty_read() {
    EXPECT_EQ(pipe(go_), 0);
    hook_fd = go_[1];
    hook_calls = 0;
    IMPL::runner_empty_read_hook = [] {
      if (hook_calls++ != 0 || hook_fd < 0) return;
      (void)!write(hook_fd, "g\n", 2);
      close(hook_fd);
      hook_fd = -1;
      siginfo_t ended{};
      while (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
      }
    };
  }
  go_on_first_empty_read(const go_on_first_empty_read&) = delete;
  go_on_first_empty_read& operator=(const go_on_first_empty_read&) = delete;
  ~go_on_first_empty_read() {
    IMPL::runner_empty_read_hook = [] {};
    if (hook_fd >= 0) close(hook_fd);
    hook_fd = -1;
    close(go_[0]);
  }
  // The shell's wait for the line, for the child's command line.
  std::string Wait() const { return "read x <&" + std::to_string(go_[0]); }

 private:
  int go_[2] = {-1, -1};
};

// A time-out below zero is spent before the first look: the child is
// killed and collected, and the call throws as any time-out does.
TEST(ProcessRunner, ANegativeSpanIsATimeOutAlreadySpent) {
  const std::vector<std::string> before = ChildPids();
  for (const std::int64_t span : {std::int64_t{-1}, std::int64_t{-1000000}, std::int64_t{-8}, INT64_MIN + 1}) {
    SCOPED_TRACE(span);
    stringEx out;
    const auto failure = Thrown<procExp>(
        [&] { CProcess::RunSysCmd(stringEx("sleep infinity"), out, 100, CTimeSpan(span), false, stringEx(), -1, no_env); });
    EXPECT_EQ(failure.code, 36);
    EXPECT_EQ(failure.message, "CProcess::RunSysCmd - command timed out (waiting output)\n  command = sleep "
                               "infinity\n  timeout = " + std::to_string(span) + "us");
  }
  EXPECT_EQ(ChildrenLeft(before), std::vector<std::string>());
}

// A time-out of 0 (form 3's milliseconds, form 4's span) or a span below
// zero leaves the child no time at all, however soon it ends: the child is
// killed and collected, and the call throws 36 every time. The child here
// would end at once when told, and the runner's first empty read tells it
// and waits for its end, so that it has ended before anything looks at
// the time. Fault: a child that ended before the first look gave its exit
// code, and one that had not gave 36.
TEST(ProcessRunner, ATimeOutOfZeroIsSpentEveryTime) {
  const std::vector<std::string> before = ChildPids();
  for (const int form : {3, 4}) {
    for (const std::int64_t span : {std::int64_t{0}, std::int64_t{-1}}) {
      if (form == 3 && span < 0) continue;
      SCOPED_TRACE("form " + std::to_string(form) + ", " + std::to_string(span));
      const go_on_first_empty_read go;
      const stringEx command = Sh(go.Wait() + "; exit 3");
      stringEx out;
      const auto failure = Thrown<procExp>([&] {
        if (form == 3)
          CProcess::RunSysCmd(command, out, 100, 0u, false, stringEx(), -1, no_env);
        else
          CProcess::RunSysCmd(command, out, 100, CTimeSpan(span), false, stringEx(), -1, no_env);
      });
      EXPECT_EQ(failure.code, 36);
      EXPECT_EQ(failure.message, "CProcess::RunSysCmd - command timed out (waiting output)\n  command = " +
                                     Str(command) + "\n  timeout = " + std::to_string(span) + (form == 4 ? "us" : ""));
    }
  }
  EXPECT_EQ(ChildrenLeft(before), std::vector<std::string>());
}

// Nobody writes to a child's standard input: a program that reads it
// gets its end at once, through every form.
TEST(ProcessRunner, AChildReadingItsInputGetsItsEndAtOnce) {
  const struct {
    const char* command;
    const char* output;
  } rows[] = {{"wc -l", "0\n"}, {"cat", ""}, {"sort", ""}, {"sh -c 'read line; echo $?'", "1\n"}};
  for (const auto& row : rows) {
    for (const int form : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::string(row.command) + ", form " + std::to_string(form));
      const stringEx command(row.command);
      stringEx out, err;
      int code = -1;
      switch (form) {
        case 1: code = CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env); break;
        case 2: code = CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env); break;
        case 3: code = CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env); break;
        default: code = CProcess::RunSysCmd(command, out, 100, never_span, false, stringEx(), -1, no_env); break;
      }
      EXPECT_EQ(code, 0);
      EXPECT_EQ(Str(out), row.output);
      EXPECT_EQ(Str(err), "");
    }
  }
}

// The child that a time-out or the limit killed is collected before the
// call throws: after three calls in a row none is left, dead or dying.
TEST(ProcessRunner, NoChildLeftAfterATimeOutOrTheLimit) {
  struct kill_case {
    const char* name;
    stringEx command;
    int form;
    std::size_t limit;
    std::int64_t timeout_us;
    int code;
  };
  const kill_case cases[] = {
      {"time-out waiting output", stringEx("sleep infinity"), 4, 100, 20000, 36},
      {"time-out waiting the end", Sh("exec >&- 2>&-; exec sleep infinity"), 4, 100, 40000, 36},
      {"limit, milliseconds form", stringEx("yes"), 3, 100, never_us, 35},
      {"limit, span form", stringEx("yes"), 4, 100, never_us, 35},
  };
  for (const kill_case& c : cases) {
    SCOPED_TRACE(c.name);
    // By pid: a child of an earlier test may end in between.
    const std::vector<std::string> before = ChildPids();
    for (int round = 0; round < 3; ++round) {
      stringEx out;
      const auto failure = Thrown<procExp>([&] {
        if (c.form == 3)
          CProcess::RunSysCmd(c.command, out, c.limit, static_cast<unsigned>(c.timeout_us / 1000), false, stringEx(),
                              -1, no_env);
        else
          CProcess::RunSysCmd(c.command, out, c.limit, CTimeSpan(c.timeout_us), false, stringEx(), -1, no_env);
      });
      EXPECT_EQ(failure.code, c.code);
    }
    EXPECT_EQ(ChildrenLeft(before), std::vector<std::string>());
  }
}

// A run for the per-read wait it takes, which it sets before its first
// read: the child may outlast a short time-out on a loaded machine, which
// changes nothing of that wait.
void RunForTheReadWait(const CTimeSpan& timeout) {
  stringEx out;
  try {
    CProcess::RunSysCmd(stringEx("true"), out, 100, timeout, false, stringEx(), -1, no_env);
  } catch (const procExp& e) {
    EXPECT_EQ(e.code, 36) << std::string(e.message.data(), e.message.length());
  }
}

TEST(ProcessRunner, PerReadWaitOfTheSpanForm) {
  RunForTheReadWait(CTimeSpan(800000));
  EXPECT_EQ(IMPL::last_runner_read_wait, 100000);
  RunForTheReadWait(CTimeSpan(400000));
  EXPECT_EQ(IMPL::last_runner_read_wait, 50000);
}

// The 100 ms cap on each wait for output, met from both sides: a long
// time-out waits 100 ms, one whose eighth is a microsecond more waits
// 100 ms too, one whose eighth is a microsecond less waits that eighth
// (the division truncates); the milliseconds form waits 100 ms.
TEST(ProcessRunner, PerReadWaitIsCappedAt100Ms) {
  const struct {
    std::int64_t timeout_us;
    std::int64_t wait_us;
  } rows[] = {{10000000, 100000}, {800008, 100000}, {800007, 100000}, {799999, 99999}};
  for (const auto& r : rows) {
    IMPL::last_runner_read_wait = -1;
    RunForTheReadWait(CTimeSpan(r.timeout_us));
    EXPECT_EQ(IMPL::last_runner_read_wait, r.wait_us) << r.timeout_us;
  }
  IMPL::last_runner_read_wait = -1;
  stringEx out;
  CProcess::RunSysCmd(stringEx("true"), out, 100, never_ms, false, stringEx(), -1, no_env);
  EXPECT_EQ(IMPL::last_runner_read_wait, 100000);
}

// Every form lets go of a buffer its output text shares, and the first
// form of its error text's too.
TEST(ProcessRunner, SharedOutputBufferIsLetGo) {
  for (int form = 1; form <= 4; ++form) {
    SCOPED_TRACE(form);
    stringEx out("before"), err("before err");
    const stringEx other = out, other_err = err;
    const stringEx command = Sh("printf new; printf new-err >&2");
    if (form == 1) CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env);
    if (form == 2) CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env);
    if (form == 3) CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env);
    if (form == 4) CProcess::RunSysCmd(command, out, 100, never_span, false, stringEx(), -1, no_env);
    EXPECT_EQ(Str(out), form == 1 ? "new" : "newnew-err");
    EXPECT_EQ(Str(err), form == 1 ? "new-err" : "before err");
    EXPECT_EQ(Str(other), "before");
    EXPECT_EQ(Str(other_err), "before err");
  }
}

// Every form makes room for 2048 bytes of output (and the first form for
// 1024 of error output) before its first read, whatever the child writes.
TEST(ProcessRunner, RoomIsMadeBeforeTheFirstRead) {
  for (int form = 1; form <= 4; ++form) {
    SCOPED_TRACE(form);
    stringEx out, err;
    const stringEx command("true");
    if (form == 1) CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env);
    if (form == 2) CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env);
    if (form == 3) CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env);
    if (form == 4) CProcess::RunSysCmd(command, out, 100, never_span, false, stringEx(), -1, no_env);
    EXPECT_GE(out.capacity(), 2048u);
    if (form == 1) {
      EXPECT_GE(err.capacity(), 1024u);
    }
  }
}

// A child that ends while a process it started keeps its output open: the
// run returns the child's code once it has ended, without waiting for that
// output to end. The background process holds standard output until the
// test lets it go after the run; should the run wait for it instead, a
// watchdog lets it go after a minute, and the test fails.
TEST(ProcessRunner, AnEndedChildIsNotKeptWaitingForItsOutputsEnd) {
  for (int form = 1; form <= 4; ++form) {
    SCOPED_TRACE(form);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // A program of its own, not the shell's builtin: a builtin's
    // redirection keeps a copy of standard error open.
    const stringEx command =
        Sh("printf started; sh -c \"read x\" <&" + std::to_string(go[0]) + " 2>/dev/null & exit 5");
    std::promise<void> returned;
    std::atomic<bool> watchdog_fired{false};
    std::thread watchdog([&, done = returned.get_future()] {
      if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
      watchdog_fired = true;
      (void)!write(go[1], "g\n", 2);
    });
    stringEx out, err;
    int code = -1;
    if (form == 1) code = CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env);
    if (form == 2) code = CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env);
    if (form == 3) code = CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env);
    if (form == 4) code = CProcess::RunSysCmd(command, out, 100, never_span, false, stringEx(), -1, no_env);
    returned.set_value();
    watchdog.join();
    if (!watchdog_fired) (void)!write(go[1], "g\n", 2);
    close(go[0]);
    close(go[1]);
    EXPECT_FALSE(watchdog_fired) << "the run waited for the output's end";
    EXPECT_EQ(code, 5);
    EXPECT_EQ(Str(out), "started");
  }
}

// A child that ends stdout and then writes much to stderr is read to its
// end, not left blocked on a full pipe.
TEST(ProcessRunner, StderrAfterStdoutEnds) {
  stringEx out, err;
  EXPECT_EQ(CProcess::RunSysCmd(Sh("exec >&-; head -c 1048576 /dev/zero >&2"), out, err, false, stringEx(), -1, no_env),
            0);
  EXPECT_EQ(out.length(), 0u);
  EXPECT_EQ(err.length(), 1048576u);
}

// Bytes written between a read that found nothing and the end check are
// still read, in every form, to standard output and to standard error (the
// first form's own text for it; the other forms take it with the output).

TEST(ProcessRunner, LastBytesBetweenEmptyReadAndEnd) {
  // The child writes its last bytes only when told, so the first empty
  // read is the one before the end check.
  for (const char* redirect : {"", " >&2"})
    for (int form = 1; form <= 4; ++form) {
      SCOPED_TRACE(std::string("form ") + std::to_string(form) + redirect);
      stringEx out, err;
      int code = -1;
      {
        const go_on_first_empty_read go;
        const stringEx command = Sh(go.Wait() + "; printf last" + redirect);
        if (form == 1) code = CProcess::RunSysCmd(command, out, err, false, stringEx(), -1, no_env);
        if (form == 2) code = CProcess::RunSysCmd(command, out, false, stringEx(), -1, no_env);
        if (form == 3) code = CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env);
        if (form == 4) code = CProcess::RunSysCmd(command, out, 100, never_span, false, stringEx(), -1, no_env);
      }
      EXPECT_EQ(hook_calls, 1);
      EXPECT_EQ(code, 0);
      const bool own_error_text = form == 1 && *redirect;
      EXPECT_EQ(Str(out), own_error_text ? "" : "last");
      EXPECT_EQ(Str(err), own_error_text ? "last" : "");
    }
}

// A child whose last bytes, read after it ended, pass the limit: the call
// throws for the limit, keeps the limit's bytes, and sends no signal to the
// collected child (its pid may be another process's by then).
TEST(ProcessRunner, LastBytesPastTheLimitAfterTheEnd) {
  for (int form = 3; form <= 4; ++form) {
    const go_on_first_empty_read go;
    const stringEx command = Sh(go.Wait() + "; printf %0101d 0");
    stringEx out;
    const auto failure = Thrown<procExp>([&] {
      if (form == 3)
        CProcess::RunSysCmd(command, out, 100, never_ms, false, stringEx(), -1, no_env);
      else
        CProcess::RunSysCmd(command, out, 100, CTimeSpan(80000), false, stringEx(), -1, no_env);  // 10 ms reads
    });
    EXPECT_EQ(failure.code, 35) << form;
    EXPECT_EQ(failure.message,
              "CProcess::RunSysCmd - output buffer overflow\n  command = " + Str(command) + "\n  limit   = 100")
        << form;
    EXPECT_EQ(Str(out), std::string(100, '0')) << form;
  }
}

// The kill of a limit or a time-out against a sweep on another thread:
// the child ends between the kill's look at the exit-code table and the
// signal (the hook lets it end and waits for two whole sweeps), yet no
// sweep collects it before the signal, so the signal reaches the runner's
// own child and the caller hears the limit or the time-out. When a waitpid
// of the program's own takes the child there, the caller hears them all the
// same.
struct kill_race {
  int go_fd = -1;   // the child reads a line from it, then ends
  int pid_fd = -1;  // the child writes its pid to it first
  std::atomic<int>* sweeps = nullptr;
  bool collect_itself = false;  // the hook collects the child at the end
  int calls = 0;
  bool still_ours = false;  // the ended child uncollected after the sweeps
};
kill_race race;

TEST(ProcessRunner, NoSweepCollectsTheChildBetweenTheCheckAndTheKill) {
  std::atomic<bool> stop{false};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    while (!stop.load()) {
      CProcess::ReapChildren();
      ++sweeps;
      std::this_thread::yield();
    }
  });
  IMPL::signal_send_hook = [] {
    if (race.calls++ != 0) return;
    char text[32] = {};
    const ssize_t got = read(race.pid_fd, text, sizeof text - 1);
    const pid_t pid = got > 0 ? std::atoi(text) : -1;
    (void)!write(race.go_fd, "g\n", 2);
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    const int seen = race.sweeps->load();
    while (race.sweeps->load() < seen + 2) std::this_thread::yield();
    info = {};
    race.still_ours = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    int status = 0;
    if (race.collect_itself) waitpid(pid, &status, 0);
  };
  const struct {
    const char* name;
    const char* script;  // after the pid is written; reads the go line last
    int form;
    int code;
    bool collect_itself = false;
  } cases[] = {
      {"time-out waiting output", "", 3, 36},
      {"time-out waiting output", "", 4, 36},
      {"time-out waiting the end", "exec >&- 2>&-; ", 4, 36},
      {"limit", "printf %0101d 0; ", 3, 35},
      {"limit", "printf %0101d 0; ", 4, 35},
      {"time-out, collected by the program", "", 4, 36, true},
      {"limit, collected by the program", "printf %0101d 0; ", 3, 35, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", form " + std::to_string(c.form));
    int go[2], pid[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(pid), 0);
    race = kill_race{go[1], pid[0], &sweeps, c.collect_itself};
    const stringEx command = Sh("echo $$ >&" + std::to_string(pid[1]) + "; " + c.script + "read x <&" +
                                std::to_string(go[0]));
    stringEx out;
    // The limit's cases never time out: the limit alone kills their child.
    // The time-out's children write nothing and end only when the kill's
    // hook lets them, so their time-out can be short.
    const unsigned timeout_ms = c.code == 35 ? never_ms : 100;
    const auto failure = Thrown<procExp>([&] {
      if (c.form == 3)
        CProcess::RunSysCmd(command, out, 100, timeout_ms, false, stringEx(), -1, no_env);
      else
        CProcess::RunSysCmd(command, out, 100, CTimeSpan(timeout_ms * std::int64_t{1000}), false, stringEx(), -1,
                            no_env);
    });
    for (const int fd : {go[0], go[1], pid[0], pid[1]}) close(fd);
    EXPECT_EQ(race.calls, 1);
    EXPECT_TRUE(race.still_ours) << "a sweep collected the child before the kill";
    EXPECT_EQ(failure.code, c.code) << failure.message;
  }
  IMPL::signal_send_hook = [] {};
  stop = true;
  sweeper.join();
}

// Spawns and sweeps on many threads: no child's status is lost.
TEST(ProcessRunner, ConcurrentRunsKeepTheirExitCodes) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      stringEx out;
      for (int i = 0; i < 200; ++i)
        if (CProcess::RunSysCmd(stringEx("false"), out, false, stringEx(), -1, no_env) != 1) ++wrong;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace Velk
