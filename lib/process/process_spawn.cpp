// Starting child processes: the Create forms, the general spawn with its
// fork path, the posix_spawnp path and their system steps.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "env/environment.h"
#include "os/child_signals.h"
#include "process/exit_table.h"
#include "process/pipe.h"
#include "process/process.h"
#include "process/process_spawn_child.h"
#include "rows/cmdline.h"
#include "string/error_message.h"
#include "string/exceptions.h"
#include "string/shared_count.h"
#include "string/unit_modules.h"
#include "textconv/text_conversion.h"
#include "thread/fast_lock.h"

extern char** environ;

namespace Velk {

namespace {

const IMPL::lock_unit_modules modules;

std::string Text(const stringEx& text) { return std::string(text.data() ? text.data() : "", text.length()); }

// The split command line; procExp 2 when it holds no argument.
std::vector<std::string> SplitCommandLine(const stringEx& command_line) {
  CCmdLineParser parser(stringEx::view("-"), stringEx::view(":="), 1);
  parser.ParseCmdLine(command_line, false);
  if (parser.GetArgCount() == 0) ThrowFixed<procExp>(2, "CProcess/SpawnChild - nothing to execute");
  std::vector<std::string> arguments;
  arguments.reserve(parser.GetArgs().size());
  for (const CMDLINE_ARG& argument : parser.GetArgs()) arguments.push_back(Text(argument.raw));
  return arguments;
}

// The caller's three ends of a redirecting spawn and the child's ends.
// Every end is close-on-exec in the caller, so no other start (the
// library's, or the program's own fork, system() or posix_spawn) can
// inherit one; only the child's start puts its ends on 0, 1 and 2, where
// they are its own. An end that took one of 0-2 (the caller had closed
// it) is moved above them first, so that none overwrites another there.
// An end that cannot be made (descriptors running out) fails the start:
// procExp 2 with the pipe's failure as its cause; the caller's ends made
// before stay open.
class REDIRECTION {
 public:
  REDIRECTION(CPipe* output, CPipe* error, CPipe* input) : own_error_(error != nullptr) {
    try {
      CPipe::CreatePair(*output, child_output_, 0, false);
      CPipe::CreatePair(child_input_, *input, 0, false);
      if (error) CPipe::CreatePair(*error, child_error_, 0, false);
      for (CPipe* end : {&child_input_, &child_output_, &child_error_})
        if (end->IsOpen() && end->GetHandle() <= 2) *end = end->_ChildDuplicate();
    } catch (const sysfileExp& lower) {
      CErrorMessage("CProcess/SpawnChild", "failed create the child's pipes").Cause(lower).Throw<procExp>(2);
    }
  }
  REDIRECTION(const REDIRECTION&) = delete;
  REDIRECTION& operator=(const REDIRECTION&) = delete;
  ~REDIRECTION() { CloseChildEnds(); }

  int Input() const noexcept { return static_cast<int>(child_input_.GetHandle()); }
  int Output() const noexcept { return static_cast<int>(child_output_.GetHandle()); }
  // Without an error pipe, standard error shares the output's end.
  int Error() const noexcept { return static_cast<int>((own_error_ ? child_error_ : child_output_).GetHandle()); }

  // The parent's copies, one at a time, each failure ignored.
  void CloseChildEnds() noexcept {
    for (CPipe* end : {&child_input_, &child_output_, &child_error_}) try {
        end->Close();
      } catch (...) {
      }
  }

 private:
  bool own_error_;
  CPipe child_input_;
  CPipe child_output_;
  CPipe child_error_;
};

IMPL::SPAWN_USER LookupUser(const stringEx& name) {
  std::vector<char> buffer(257);
  const std::string user = Text(name);
  for (;;) {
    passwd record;
    passwd* found = nullptr;
    const int result = getpwnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &found);
    if (result == EINTR) continue;
    if (result == ERANGE) {
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    CErrorMessage message("CProcess/LookupUser", "failed retrive user infomation");
    message.Detail("user name", name);
    if (result == 0 && found) {
      // The id -1 is no id a process can take: the child would go on as
      // the caller.
      if (record.pw_uid == static_cast<uid_t>(-1) || record.pw_gid == static_cast<gid_t>(-1))
        message.Detail("error desc", "the account's user or group id is -1").Throw<procExp>(2);
      IMPL::SPAWN_USER identity{record.pw_uid, record.pw_gid, {}};
      // The account's own groups, read here: the child may not read files.
      int count = 16;
      for (;;) {
        identity.groups.resize(count);
        int wanted = count;
        if (getgrouplist(user.c_str(), record.pw_gid, identity.groups.data(), &wanted) != -1) {
          identity.groups.resize(wanted);
          break;
        }
        count = wanted > count ? wanted : count * 2;
      }
      return identity;
    }
    if (result == 0) message.Detail("error desc", "no such user").Throw<procExp>(2);
    message
        .SysError(result, {{EMFILE, "too many file descriptors currently open in the process"},
                           {ENFILE, "too many file descriptors currently opened"},
                           {EIO, "an i/o error has occured"}})
        .Throw<procExp>(2);
  }
}

[[noreturn]] void ThrowForkFailure(int error) {
  CErrorMessage("CProcess/PosixFork", "failed create new process")
      .SysError(error, {{EAGAIN, "the system lack the necessary resources to create another process or max child "
                                 "limit is exceeded"},
                        {ENOMEM, "insufficient storage space is available"}})
      .Throw<procExp>(2);
}

pid_t PosixFork() {
  const pid_t pid = fork();
  if (pid != -1) return pid;
  ThrowForkFailure(errno);
}

// The fork path's child on the caller's memory (vfork): a fork
// write-protects every page of the caller, and each page the caller writes
// before the child has run its program then costs a fault and a copy;
// here the caller goes on once the child runs its program or has ended.
// Every signal stays blocked in between, so that none runs one of the
// caller's handlers in the child (which resets them before it unblocks).
// Not for a child that stops itself (its resumer is the caller) or
// changes its user (the C library's setuid changes every thread that
// shares the memory).
__attribute__((noinline)) pid_t PosixVfork(IMPL::CHILD_SETUP& setup) {
  sigset_t all;
  sigset_t caller;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &caller);
  sigset_t program = caller;
  IMPL::RemoveLibraryBlockedSignals(program);
  setup.signal_mask = &program;
  const pid_t pid = vfork();
  if (pid == 0) IMPL::RunChildSetup(setup);  // never returns
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  if (pid == -1) ThrowForkFailure(error);
  return pid;
}

void _PosixSpawnActDup2(posix_spawn_file_actions_t& actions, int descriptor, int new_descriptor) {
  const int result = posix_spawn_file_actions_adddup2(&actions, descriptor, new_descriptor);
  if (result == 0) return;
  posix_spawn_file_actions_destroy(&actions);
  CErrorMessage("CProcess/_PosixSpawnActDup2", "failed adding the dup2 action")
      .SysError(result, {{ENOMEM, "insufficient memory"},
                         {EINVAL, "invalid file actions object"},
                         {EBADF, "invalid file descriptor to close"}})
      .Throw<procExp>(2);
}

// The program's signals on the posix_spawnp path: the library's ignores at
// their defaults, the caller's mask without the library's own signals.
// Set up under the gate, which the caller holds until the child exists.
void SetChildSignals(posix_spawnattr_t& attributes) noexcept {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  IMPL::RemoveLibraryBlockedSignals(mask);
  sigset_t defaults = IMPL::ChildDefaultSignals();
  IMPL::AddCLibrarySignals(defaults);  // 32 and 33 too, as a fork child gets them
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

pid_t PosixSpawn(char* const* arguments, char* const* environment, int input, int output, int error) {
  posix_spawn_file_actions_t actions;
  if (const int result = posix_spawn_file_actions_init(&actions))
    CErrorMessage("CProcess/PosixSpawn", "failed init spawn attr")
        .SysError(result, {{ENOMEM, "insufficient memory"}})
        .Throw<procExp>(2);
  posix_spawnattr_t attributes;
  if (const int result = posix_spawnattr_init(&attributes)) {
    posix_spawn_file_actions_destroy(&actions);
    CErrorMessage("CProcess/PosixSpawn", "failed init spawn attr")
        .SysError(result, {{ENOMEM, "insufficient memory"}})
        .Throw<procExp>(2);
  }
  if (input != -1 && output != -1 && error != -1) {
    // Each end is above 2 and close-on-exec: its copy on 0, 1 or 2 is the
    // only one the program keeps.
    _PosixSpawnActDup2(actions, input, 0);
    _PosixSpawnActDup2(actions, output, 1);
    _PosixSpawnActDup2(actions, error, 2);
  }
  pid_t pid = -1;
  int result;
  {
    const IMPL::CHILD_SIGNALS_READ signals;
    SetChildSignals(attributes);
    result = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments, environment);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0)
    CErrorMessage("CProcess/PosixSpawn", "failed spawn child process")
        .SysError(result, {{EINVAL, "invalid file actions or attributes"}})
        .Throw<procExp>(2);
  return pid;
}

// The child's environment on the posix_spawnp path: the caller's entries
// with a name and a value, then the list's settings and removals, ordered
// by the bytes of the names. The caller holds the environment lock.
std::vector<std::string> SpawnEnvironment(const std::vector<stringEx>& list) {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) continue;
    entries[text.substr(0, equals)] = text;
  }
  for (const stringEx& item : list) {
    const std::string text = Text(item);
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    if (name.empty()) continue;
    if (equals == std::string::npos || equals + 1 == text.size())
      entries.erase(name);
    else
      entries[name] = text;
  }
  std::vector<std::string> result;
  result.reserve(entries.size());
  for (auto& [name, text] : entries) result.push_back(std::move(text));
  return result;
}

// How long a suspended child may take to stop itself: its set-up steps
// are a few system calls, so only a hung one (a working directory on a
// dead network mount) comes near it.
constexpr std::int64_t stop_wait_limit_ns = 30'000'000'000;

// Returns once the suspended child has stopped itself, so that a resume
// sent next is never lost on a child not yet stopped. A child that ends
// first, or does not stop in time (it is killed), is a failed start: it
// is collected here, unregistered, and the spawn fails with procExp 2.
// The stop stays reported (WNOWAIT), as a plain stopped child's would.
void AwaitStop(pid_t pid) {
  std::int64_t waited = 0;
  for (long pause_ns = 20'000;; pause_ns = std::min(pause_ns * 2, 10'000'000L)) {
    siginfo_t info{};
    const int result = waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT | WNOHANG);
    if (result == 0 && info.si_pid == pid && info.si_code == CLD_STOPPED) return;
    if (result == 0 && info.si_pid == pid) break;  // ended before it stopped
    if (result != 0 && errno != EINTR) break;
    if (waited >= stop_wait_limit_ns) {
      kill(pid, SIGKILL);
      break;
    }
    const timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    waited += pause_ns;
  }
  int status = 0;
  const int collected = IMPL::WaitPidRepeated(pid, status, 0);
  CErrorMessage message("CProcess/SpawnChild", "the suspended child ended before it stopped");
  message.Detail("process id", pid);
  if (collected == pid && WIFEXITED(status)) message.Detail("exit code", WEXITSTATUS(status));
  if (collected == pid && WIFSIGNALED(status)) message.Detail("signal", WTERMSIG(status));
  message.Throw<procExp>(2);
}

// Registers a child just started, before anyone could collect it (the
// caller holds the reap gate), with a pidfd while the table's budget has
// room; the handle's signals reach this child or none either way. Should
// the registration fail (memory running out), the spawn reports the
// failure, and a child nobody holds must not outlive it: it is killed and
// collected first. Returns the entry's id.
std::uint64_t Register(pid_t pid) {
  try {
    return CExitTbl::Instance().AddChild(pid);
  } catch (...) {
    kill(pid, SIGKILL);
    int status = 0;
    IMPL::WaitPidRepeated(pid, status, 0);
    throw;
  }
}

std::int32_t SpawnPosix(const stringEx& command_line, const std::vector<stringEx>& environment,
                        CPipe* output, CPipe* error, CPipe* input, std::uint64_t& entry) {
  IMPL::last_spawn_path = 's';
  std::vector<std::string> arguments = SplitCommandLine(command_line);
  std::vector<char*> argument_array = IMPL::PointerArray(arguments);
  std::vector<std::string> entries;
  std::vector<char*> entry_array;
  pid_t pid;
  {
    std::unique_ptr<REDIRECTION> redirection;
    if (output && input) redirection = std::make_unique<REDIRECTION>(output, error, input);
    // From before the start until the child's entry exists, no sweep may
    // collect it.
    IMPL::REAP_GATE_SHARED gate;
    {
      // Held until the child has executed its program (posix_spawnp returns
      // only then): its child reads the caller's PATH from `environ`
      // itself, and without a list it gets the caller's own array, which a
      // PutEnv or SetEnv on another thread could move. A copy instead
      // would cost more and could not cover that PATH read.
      CFastLockGuard environment_guard(IMPL::EnvironmentLock(), NoSpins);
      if (!environment.empty()) {
        entries = SpawnEnvironment(environment);
        entry_array = IMPL::PointerArray(entries);
      }
      char* const* child_environment = environment.empty() ? environ : entry_array.data();
      pid = redirection ? PosixSpawn(argument_array.data(), child_environment, redirection->Input(),
                                     redirection->Output(), redirection->Error())
                        : PosixSpawn(argument_array.data(), child_environment, -1, -1, -1);
    }
    redirection.reset();
    entry = Register(pid);
  }
  return pid;
}

}  // namespace

thread_local char IMPL::last_spawn_path = 0;

std::int32_t IMPL::SpawnChild(const SPAWN_REQUEST& request, std::uint64_t& entry) {
  CExitTbl::Instance();
  CExitTbl::Reap();
  // A priority level is set by the child itself before its program runs,
  // which posix_spawnp cannot do.
  if (request.working_dir.empty() && !request.suspended && !request.detached && request.user.empty() &&
      request.priority == -1)
    return SpawnPosix(request.command_line, request.environment, request.output, request.error, request.input,
                      entry);
  last_spawn_path = 'f';
  CHILD_SETUP setup;
  if (!request.user.empty()) setup.user = LookupUser(request.user);
  std::vector<std::string> arguments = SplitCommandLine(request.command_line);
  std::vector<char*> argument_array = IMPL::PointerArray(arguments);
  IMPL::EXEC_PLAN plan(argument_array.data(), request.environment);
  const std::string working_dir = Text(request.working_dir);
  setup.arguments = argument_array.data();
  setup.environment = plan.Environment();
  setup.candidates = plan.Candidates();
  setup.script_arguments = plan.ScriptArguments();
  setup.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  setup.priority = request.priority;
  setup.suspended = request.suspended;
  setup.detached = request.detached;
  setup.library_blocked = IMPL::LibraryBlockedSignals();
  std::unique_ptr<REDIRECTION> redirection;
  if (request.output && request.input) {
    redirection = std::make_unique<REDIRECTION>(request.output, request.error, request.input);
    setup.input = redirection->Input();
    setup.output = redirection->Output();
    setup.error = redirection->Error();
  }
  IMPL::REAP_GATE_SHARED gate;
  pid_t pid;
  {
    const IMPL::CHILD_SIGNALS_READ signals;
    setup.default_signals = IMPL::ChildDefaultSignals();
    if (request.suspended || !request.user.empty()) {
      pid = PosixFork();
      if (pid == 0) RunChildSetup(setup);  // never returns
    } else {
      pid = PosixVfork(setup);
    }
  }
  redirection.reset();
  if (request.suspended) AwaitStop(pid);
  entry = Register(pid);
  return pid;
}

std::int32_t CProcess::_Create(const stringEx& command_line, const stringEx& working_dir,
                               const std::vector<stringEx>& environment, std::int32_t priority, bool suspended,
                               bool detached, const stringEx& user, CPipe* output, CPipe* error, CPipe* input) {
  _Release();
  const IMPL::SPAWN_REQUEST request{command_line, working_dir, environment, priority, suspended,
                                    detached,     user,        output,      error,    input};
  // The new family's storage comes first: once the child runs, taking
  // hold of it must not fail.
  std::unique_ptr<IMPL::PROC_CELL_ENTRY> cell(new IMPL::PROC_CELL_ENTRY{{0, true}, 0});
  IMPL::shared_count* const count = IMPL::SharedCount::Make();
  try {
    cell->pid = IMPL::SpawnChild(request, cell->entry);
  } catch (...) {
    IMPL::SharedCount::Discard(count);
    throw;
  }
  count_ = count;
  cell_ = cell.release();
  return cell_->pid;
}

namespace {
const std::vector<stringEx> no_environment;
}  // namespace

std::int32_t CProcess::Create(const stringEx& command_line, const stringEx& working_dir,
                              const std::vector<stringEx>& environment, std::int32_t priority, bool suspended,
                              bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, stringEx(), nullptr, nullptr,
                 nullptr);
}

std::int32_t CProcess::Create(CPipe* output, CPipe* error, CPipe* input, const stringEx& command_line,
                              const stringEx& working_dir, const std::vector<stringEx>& environment,
                              std::int32_t priority, bool suspended, bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, stringEx(), output, error,
                 input);
}

std::int32_t CProcess::Create(CPipe* output, CPipe* input, const stringEx& command_line, const stringEx& working_dir,
                              const std::vector<stringEx>& environment, std::int32_t priority, bool suspended,
                              bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, stringEx(), output, nullptr,
                 input);
}

std::int32_t CProcess::Create(const stringEx& user, const stringEx&, const stringEx&, const stringEx& command_line,
                              const stringEx& working_dir, const std::vector<stringEx>& environment,
                              std::int32_t priority, bool suspended, bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, user, nullptr, nullptr,
                 nullptr);
}

std::int32_t CProcess::Create(const stringEx& user, const stringEx&, const stringEx&, CPipe* output, CPipe* error,
                              CPipe* input, const stringEx& command_line, const stringEx& working_dir,
                              const std::vector<stringEx>& environment, std::int32_t priority, bool suspended,
                              bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, user, output, error, input);
}

std::int32_t CProcess::Create(const stringEx& user, const stringEx&, const stringEx&, CPipe* output, CPipe* input,
                              const stringEx& command_line, const stringEx& working_dir,
                              const std::vector<stringEx>& environment, std::int32_t priority, bool suspended,
                              bool detached) {
  return _Create(command_line, working_dir, environment, priority, suspended, detached, user, output, nullptr, input);
}

std::int32_t CProcess::Create(const wstringEx& command_line, const wstringEx& working_dir,
                              const std::vector<stringEx>&, std::int32_t priority, bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached, stringEx(),
                 nullptr, nullptr, nullptr);
}

std::int32_t CProcess::Create(CPipe* output, CPipe* error, CPipe* input, const wstringEx& command_line,
                              const wstringEx& working_dir, const std::vector<stringEx>&, std::int32_t priority,
                              bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached, stringEx(),
                 output, error, input);
}

std::int32_t CProcess::Create(CPipe* output, CPipe* input, const wstringEx& command_line, const wstringEx& working_dir,
                              const std::vector<stringEx>&, std::int32_t priority, bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached, stringEx(),
                 output, nullptr, input);
}

std::int32_t CProcess::Create(const wstringEx& user, const wstringEx&, const wstringEx&, const wstringEx& command_line,
                              const wstringEx& working_dir, const std::vector<stringEx>&, std::int32_t priority,
                              bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached,
                 ToMbcs(user), nullptr, nullptr, nullptr);
}

std::int32_t CProcess::Create(const wstringEx& user, const wstringEx&, const wstringEx&, CPipe* output, CPipe* error,
                              CPipe* input, const wstringEx& command_line, const wstringEx& working_dir,
                              const std::vector<stringEx>&, std::int32_t priority, bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached,
                 ToMbcs(user), output, error, input);
}

std::int32_t CProcess::Create(const wstringEx& user, const wstringEx&, const wstringEx&, CPipe* output, CPipe* input,
                              const wstringEx& command_line, const wstringEx& working_dir,
                              const std::vector<stringEx>&, std::int32_t priority, bool suspended, bool detached) {
  _Release();
  return _Create(ToMbcs(command_line), ToMbcs(working_dir), no_environment, priority, suspended, detached,
                 ToMbcs(user), output, nullptr, input);
}

}  // namespace Velk
