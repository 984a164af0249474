// CProcess: the library's handle to a process. Copies share one heap cell
// with the process id and one atomic count; the last release of a handle
// family (one Open, one GetCurrentProcess, ...) drops the family's
// registration in the exit-code table. Keep handles out of standard
// containers: the destructor may throw (a failing close is raised when no
// other exception is propagating).
#pragma once

#include <sched.h>
#include <signal.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "string/basic_buffer.h"
#include "string/shared_count.h"
#include "time/time_span.h"

namespace Velk {

class CPipe;

namespace IMPL {
// What a handle family shares: the process id, and whether the family added
// a count in the exit-code table (Create, Open), which its last release
// then takes away. Never changed after the handle is set.
struct PROC_CELL {
  std::int32_t pid;
  bool registered;
};
}  // namespace IMPL

// A process: spawn, wait, signals, scheduling, limits and status.
class CProcess {
 public:
  // --- The handle ---------------------------------------------------------------
  // An empty handle; copies share the family (one cell, one count), a move
  // leaves the source empty. The last release of a family drops its
  // registration; a failing one is raised (procExp 4) only when no other
  // exception is propagating.
  CProcess() noexcept = default;
  CProcess(const CProcess& other) noexcept;
  CProcess(CProcess&& other) noexcept;
  CProcess& operator=(const CProcess& other);
  CProcess& operator=(CProcess&& other);
  ~CProcess() noexcept(false);

  // A new family for the calling process; not registered in the table.
  static CProcess GetCurrentProcess();
  // Releases the old family, then refers to the pid; not registered.
  void FromSysHandle(std::int32_t pid);
  // The process id (both); procExp 1 on an empty handle.
  std::int32_t GetPID() const;
  std::int32_t ToSysHandle() const;
  // True while the handle refers to a process.
  bool IsValid() const noexcept { return cell_ != nullptr; }
  // Copies sharing this family: diagnostics and tests.
  std::int64_t ShareCount() const noexcept { return IMPL::SharedCount::Value(count_); }

  // Closes a family: frees the cell and drops its registration. A failure
  // is procExp 4, dropped while another exception propagates.
  static void __CloseProcess(IMPL::PROC_CELL* cell);

  // --- The command line ----------------------------------------------------------
  // Create and RunSysCmd split their command line as
  // CCmdLineParser::ParseCmdLine does, with no variables expanded, and run
  // its first word without a shell. That rule is not a shell's: in double
  // quotes only \" and \\ are escapes; in single quotes a backslash escapes
  // too (\' and \\); outside quotes it escapes a separator (blank, TAB, LF,
  // VT, CR, 0 byte), a quote or a backslash; an empty argument cannot be passed
  // ("" and '' make none). Quote a name from outside in double quotes with
  // a backslash before each " and \ (CCmdLineParser::ToCmdLine writes it
  // so): the file  say "hi"\  goes as  cat "say \"hi\"\\".

  // --- Starting a child --------------------------------------------------------
  // Starts the command line's program (looked up through PATH) as a child,
  // registers it in the exit-code table (an entry of its own, whatever an
  // earlier child of the same pid left there, holding a close-on-exec pidfd
  // until its status is in while the table holds fewer than a quarter of
  // the soft RLIMIT_NOFILE) and returns its pid; the handle's old family is
  // released first (that child keeps running).
  //
  // Which path a start takes, and where the two differ:
  //   posix_spawnp: no working directory, user, stopped start, detaching
  //     or priority level (-1).
  //   vfork: a working directory, detaching or a priority level (0 and
  //     up, or below -1), with no user and no stopped start; the child
  //     runs on the caller's memory until its program runs.
  //   fork: a stopped start or a user (whatever else is asked).
  //   vfork and fork are one child set-up: level, user (groups, group,
  //   user), working directory entered as that user, session, pipes,
  //   stop, signals, then the program.
  //                       posix_spawnp                vfork and fork
  //   program looked up   caller's PATH               the PATH of the child's
  //                                                   environment (list applied)
  //   file without #!     fails: procExp 2 (ENOEXEC)  runs through /bin/sh
  //   "NAME=" in the list removes NAME                sets NAME to ""
  //   caller's NAME=""    dropped when a list is      kept
  //                       given, kept without one
  //   environment order   by name when a list is      the caller's, list
  //                       given, the caller's without entries replaced in
  //                                                   place or added last
  //   failed start        procExp 2 with its reason   the child's exit code:
  //                       (ENOENT, EACCES, ...)       249 redirection, 250
  //                                                   working directory, 251
  //                                                   stopping, 252 user, 253
  //                                                   group, 254 exec, which a
  //                                                   program may return too
  //   Alike on every path: the priority is set before the program runs;
  //   signals as below, 32 and 33 (the C library's own) at their defaults;
  //   the program keeps no descriptor of the library's but its 0, 1 and 2.
  // A child started as another user gets that user's ids and groups and
  // nothing else of its account: HOME, USER, LOGNAME (and every other
  // variable) stay the caller's unless the list sets them. Its working
  // directory is entered as that user: one it may not enter fails the
  // start as a missing one does (250; a stopped start throws). An account
  // that is missing, or whose user or group id is -1, throws procExp 2.
  // Detached: the child starts a session of its own (setsid: its own
  // process group, no controlling terminal, so the caller's terminal's
  // hang-up and keyboard signals never reach it) with 0, 1 and 2 on
  // /dev/null, or on the pipes when pipes are given; it stays the
  // caller's child, whose status the caller collects as any other's.
  // Every child's pipe ends are close-on-exec in the caller and go onto
  // the child's 0, 1 and 2 in its start alone, so no other start, the
  // library's or the program's own (fork, system(), posix_spawn), inherits
  // them, and a caller with 0, 1 or 2 closed still gives the child its own.
  // Priority: -1 inherited, 0-6 the library's levels (nice 20 ... -20),
  // other values nice 0. Environment entries "NAME=value". Pipes (the
  // caller's ends) redirect only when both output and input are given;
  // without an error pipe stderr goes into the output pipe. The two
  // further texts of the user forms are not read; the wide forms pass no
  // environment list. Throws procExp 2 (30 from the reap); pipes or their
  // descriptors for the child that cannot be made (none left) are procExp
  // 2 "CProcess/SpawnChild - failed create the child's pipes" with the
  // pipe's failure as the cause, the caller's ends made before it open.
  // On every path the program starts with the program's signals, not the
  // library's: the calling thread's mask without SIGRTMIN (which the
  // library blocks for its own use), and each signal the library ignores
  // for itself (SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ and SIGXCPU
  // from start-up on; SIGINT and SIGQUIT while a RunShellCmd waits) at its
  // default, unless the program ignored it itself (one of the six before
  // the library started; SIGINT or SIGQUIT as the program set them, which
  // a waiting RunShellCmd saved): that stays ignored, as under nohup. A
  // SIG_IGN of one of the six that the program sets after start-up cannot
  // be told from the library's own: its children get the default (to have
  // them ignore it, ignore it before start-up, or let the child's program
  // do it).
  std::int32_t Create(const stringEx& command_line, const stringEx& working_dir, const std::vector<stringEx>& environment,
                      std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(CPipe* output, CPipe* error, CPipe* input, const stringEx& command_line,
                      const stringEx& working_dir, const std::vector<stringEx>& environment, std::int32_t priority,
                      bool suspended, bool detached);
  std::int32_t Create(CPipe* output, CPipe* input, const stringEx& command_line, const stringEx& working_dir,
                      const std::vector<stringEx>& environment, std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(const stringEx& user, const stringEx& unused1, const stringEx& unused2,
                      const stringEx& command_line, const stringEx& working_dir,
                      const std::vector<stringEx>& environment, std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(const stringEx& user, const stringEx& unused1, const stringEx& unused2, CPipe* output,
                      CPipe* error, CPipe* input, const stringEx& command_line, const stringEx& working_dir,
                      const std::vector<stringEx>& environment, std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(const stringEx& user, const stringEx& unused1, const stringEx& unused2, CPipe* output,
                      CPipe* input, const stringEx& command_line, const stringEx& working_dir,
                      const std::vector<stringEx>& environment, std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(const wstringEx& command_line, const wstringEx& working_dir,
                      const std::vector<stringEx>& unused_environment, std::int32_t priority, bool suspended,
                      bool detached);
  std::int32_t Create(CPipe* output, CPipe* error, CPipe* input, const wstringEx& command_line,
                      const wstringEx& working_dir, const std::vector<stringEx>& unused_environment,
                      std::int32_t priority, bool suspended, bool detached);
  std::int32_t Create(CPipe* output, CPipe* input, const wstringEx& command_line, const wstringEx& working_dir,
                      const std::vector<stringEx>& unused_environment, std::int32_t priority, bool suspended,
                      bool detached);
  std::int32_t Create(const wstringEx& user, const wstringEx& unused1, const wstringEx& unused2,
                      const wstringEx& command_line, const wstringEx& working_dir,
                      const std::vector<stringEx>& unused_environment, std::int32_t priority, bool suspended,
                      bool detached);
  std::int32_t Create(const wstringEx& user, const wstringEx& unused1, const wstringEx& unused2, CPipe* output,
                      CPipe* error, CPipe* input, const wstringEx& command_line, const wstringEx& working_dir,
                      const std::vector<stringEx>& unused_environment, std::int32_t priority, bool suspended,
                      bool detached);
  std::int32_t Create(const wstringEx& user, const wstringEx& unused1, const wstringEx& unused2, CPipe* output,
                      CPipe* input, const wstringEx& command_line, const wstringEx& working_dir,
                      const std::vector<stringEx>& unused_environment, std::int32_t priority, bool suspended,
                      bool detached);

  // --- Running a command line ----------------------------------------------------
  // Runs the command line as a child (start suspended false), collects what
  // it writes while it runs and returns its exit code (GetExitCode's form).
  // The child's standard input is a pipe nobody writes to, closed once the
  // child has started: a program that reads it gets its end at once (as
  // `cmd < /dev/null`). A time-out of 0 (form 3's milliseconds or form 4's
  // span) or a span below zero leaves the child no time: it is killed and
  // collected as soon as it has started, and the call throws 36 ("command
  // timed out (waiting output)") every time, however soon the child would
  // have ended. It is no "no time-out": forms 1 and 2 wait without one.
  // Form 1: stdout into output, stderr into error; form 2: both into
  // output. Forms 3 and 4 (stdout and stderr into output) kill the child,
  // collect it, and throw procExp 35 when the output grows past the limit
  // (the output then keeps the first `limit` bytes), 36 when the time-out
  // (coarse milliseconds, or a monotonic span) passes (the output keeps
  // what came). The outputs are emptied first. The command line is split
  // as the rule above says (no variables expanded, CCmdLineParser's
  // quotes) and run without a shell; a start that fails throws
  // as Create does, and the child gets its signals as Create gives them.
  // No argument has a default.
  // Form 3's limit (bytes) and time-out (milliseconds) are neighbouring
  // integers: swapped, they still compile without a warning. Pass them as
  // named variables, or use form 4: a call with its CTimeSpan in the
  // limit's place does not compile. An integer time-out of 32 bits or fewer
  // (int, unsigned, a literal) picks form 3 and is milliseconds; a wider
  // one (std::int64_t, long, std::size_t) does not compile, since it may
  // hold a span's microseconds: pass an unsigned int of milliseconds, or
  // CTimeSpan(microseconds) for form 4.
  static int RunSysCmd(const stringEx& command_line, stringEx& output, stringEx& error, bool detached,
                       const stringEx& working_dir, int priority, const std::vector<stringEx>& environment);
  static int RunSysCmd(const stringEx& command_line, stringEx& output, bool detached, const stringEx& working_dir,
                       int priority, const std::vector<stringEx>& environment);
  static int RunSysCmd(const stringEx& command_line, stringEx& output, std::size_t limit, unsigned int timeout_ms,
                       bool detached, const stringEx& working_dir, int priority,
                       const std::vector<stringEx>& environment);
  static int RunSysCmd(const stringEx& command_line, stringEx& output, std::size_t limit, const CTimeSpan& timeout,
                       bool detached, const stringEx& working_dir, int priority,
                       const std::vector<stringEx>& environment);
  // Form 4 with the time-out and the limit swapped: refused, where it
  // would otherwise pass as form 3 with the span as the limit. Only a
  // CTimeSpan in the limit's place takes it, whatever the limit's type.
  template <class Span, class Limit>
    requires std::is_same_v<Span, CTimeSpan>
  static int RunSysCmd(const stringEx& command_line, stringEx& output, const Span& timeout, Limit limit,
                       bool detached, const stringEx& working_dir, int priority,
                       const std::vector<stringEx>& environment) = delete;
  // Form 3 with an integer time-out wider than its unsigned int: refused,
  // where it would otherwise pass as milliseconds, unsaid.
  template <class Integer>
    requires(std::is_integral_v<Integer> && sizeof(Integer) > sizeof(unsigned int))
  static int RunSysCmd(const stringEx& command_line, stringEx& output, std::size_t limit, Integer timeout,
                       bool detached, const stringEx& working_dir, int priority,
                       const std::vector<stringEx>& environment) = delete;

  // --- Opening an existing process --------------------------------------------
  // Refers to the process and registers it in the exit-code table. Throws
  // procExp 3 when it does not exist (the handle stays empty).
  void Open(std::int32_t pid);

  // --- Priority, scheduling and processors -------------------------------------
  // Levels 0-6 (idle ... realtime): under a real-time policy the level
  // read from the scheduling priority, otherwise the nice band. Setting
  // changes the nice value (a refusal is ignored) and, where a level was
  // derived, the scheduling priority too. Codes 9 and 10.
  std::int32_t GetPriority() const;
  void SetPriority(std::int32_t level) const;
  // The system's policy number; changing it keeps the level.
  std::int32_t GetSchedPolicy() const;
  std::int32_t SetSchedPolicy(std::int32_t policy) const;
  // This platform has no dynamic boost: always on, a setting is ignored.
  bool GetDynamicBoost() const;
  void SetDynamicBoost(bool enable) const;
  // The process's processors (at most as many as are configured, lowest
  // first) and the system's (0 .. n-1, or a copy of the process's when it
  // holds all n). Code 32.
  void GetCpuAffinity(cpu_set_t& process_set, cpu_set_t& system_set) const;
  // With restriction the set becomes its intersection with the system's
  // processors (all of them when it is empty), in the caller's variable.
  // Code 33.
  void SetCpuAffinity(cpu_set_t& set, bool restrict_to_system) const;
  // ParseCpuList of thread/thread.h: "0,2-5" into the set.
  static bool ParseCpuList(cpu_set_t& out, const stringEx& text);

  // --- Executable, mapped files and the process list ---------------------------
  // A process of the find members: its pid and its executable's path.
  using PROC_RECORD = std::pair<std::int32_t, stringEx>;
  // The executable's path from /proc/<pid>/exe (for the calling process
  // also /proc/self/exe). Code 17.
  stringEx GetBinFilePath() const;
  // The mapped file whose region starts at the address, or holds it.
  // Code 17 (also when no region fits).
  stringEx GetModuleFilePathByBase(const void* address) const;
  stringEx GetModuleFilePathByAny(const void* address) const;
  // Appends the distinct paths of the mapped files in byte order and
  // returns how many there were. Code 24.
  std::uint32_t EnumAllModules(std::vector<stringEx>& modules) const;
  // The mapped files whose whole path matches the wildcard ('?', '*'), or
  // in which the regular expression (extended, newline-sensitive) finds a
  // match; appended, and their number returned.
  std::uint32_t FindModules(std::vector<stringEx>& modules, const stringEx& pattern, bool ignore_case) const;
  std::uint32_t FindModulesRegEx(std::vector<stringEx>& modules, const stringEx& pattern, bool expand,
                                 bool ignore_case) const;
  // Appends the pid of every process /proc lists; returns how many. Code
  // 23, keeping what was appended.
  static std::uint32_t EnumAllProc(std::vector<std::int32_t>& pids);
  // The processes whose executable's path matches; a process that cannot
  // be read (ended, or not permitted) is skipped. Returns the growth. A
  // regex search stopped at its bound throws rxExp 19 (RX_ERR_STOPPED),
  // keeping what was appended: no process is left out unsaid.
  static std::uint32_t FindProc(std::vector<PROC_RECORD>& processes, const stringEx& pattern, bool ignore_case);
  static std::uint32_t FindProcRegEx(std::vector<PROC_RECORD>& processes, const stringEx& pattern, bool expand,
                                     bool ignore_case);

  // --- Signals ------------------------------------------------------------------
  // A child whose status the library has collected (a wait, a sweep), or
  // whose pid a later child of the library has, gets no signal: its pid is
  // another process's, or may be by now. Each answers then as for a process
  // that is gone (ESRCH; SendSignal(0) is quiet). A child started or opened
  // by the handle is signalled through a pidfd where the kernel has them
  // (Linux 5.3 and later) and the exit-code table's budget (a quarter of
  // the soft RLIMIT_NOFILE) has room, so the signal reaches that process
  // or none, whoever collects it meanwhile; elsewhere, and for the handles
  // of GetCurrentProcess and FromSysHandle, by pid. A child's signal by pid
  // still reaches it or none: no wait of the library collects it between
  // the look at the table and the signal (only a waitpid of the program's
  // own can); an opened process's can reach a later process of its pid.
  void SuspendMainThread() const;           // SIGTSTP, code 6
  void ResumeMainThread() const;            // SIGCONT, code 7
  void Terminate(std::uint32_t exit_code) const;  // SIGKILL, code 8; the code is not used
  void SendSignal(int signal_number) const;  // code 31; signal 0 to a vanished process is quiet
  void QueueSignal(int signal_number, sigval value) const;  // sigqueue, code 31

  // --- Waiting and exit codes -------------------------------------------------
  // True when the process has ended or is not a child of this process. The
  // end is awaited without collecting the child (waitid, WNOWAIT); its
  // status is collected and stored after, never while a handle's signal to
  // its pid is under way.
  bool Wait() const;
  bool TryWait() const;
  bool Wait(const CTimeSpan& timeout) const;
  // 0: one try; 4294967295: no limit.
  bool Wait(std::uint32_t milliseconds) const;
  // 0-255, 256 + signal, or -2 (lost). Throws procExp 15 when none is known.
  std::int32_t GetExitCode() const;
  // On this platform a process is ready once it exists: each only tests the
  // handle; the arguments are not used.
  bool WaitForReady() const;
  bool WaitForReady(std::uint32_t milliseconds) const;
  bool WaitForReady(const CTimeSpan& timeout) const;
  bool WaitForReady(std::uint32_t milliseconds, bool alertable) const;

  // --- Resource limits, times and memory use ----------------------------------
  // Outputs are optional (null: not wanted). Microseconds; the creation time
  // since 1970-01-01 UTC, the exit time always 0.
  void GetTimes(std::int64_t* creation, std::int64_t* exit, std::int64_t* kernel, std::int64_t* user) const;
  // VmPeak and VmSize of /proc/<pid>/status, in bytes. Code 19.
  void GetMemUsage(std::uint64_t& peak, std::uint64_t& current) const;
  // Only the calling process's own limits (RLIMIT_AS, RLIMIT_NOFILE).
  void GetMemSizeLimits(std::uint64_t& soft, std::uint64_t& hard) const;
  void SetMemSizeLimits(std::uint64_t soft, std::uint64_t hard) const;
  void GetFileOpenLimits(std::uint64_t& soft, std::uint64_t& hard) const;
  void SetFileOpenLimits(std::uint64_t soft, std::uint64_t hard) const;
  // Nothing to do on this platform beyond the handle test.
  void ShrinkMemUsage() const;

  // --- The machine and the calling process ------------------------------------
  // Bytes; every output optional.
  static void GetSysMemStatus(std::uint64_t* total_physical, std::uint64_t* available_physical,
                              std::uint64_t* total_virtual, std::uint64_t* available_virtual);
  // Microseconds since boot over all processors; every output optional.
  static void GetSysTimes(std::int64_t* user, std::int64_t* kernel, std::int64_t* idle);
  // The login name, else the name of the real user id. Code 25.
  static stringEx GetCurrentUserName();
  // The path of the executable or shared library holding the caller's
  // code (GetModuleFilePathByAny with the return address). Code 17.
  static stringEx GetCurrentModulePath();
  // getpid().
  static std::int32_t GetCurrentPID() noexcept;
  // The calling process's command line as GetCmdLine shapes it; empty when
  // /proc cannot be read.
  static stringEx GetCmdLine() noexcept;
  // _exit(status): no exit-time clean-up, nothing flushed.
  [[noreturn]] static void ExitProcess(std::int32_t status) noexcept;
  // The reap sweep on demand.
  static void ReapChildren();

 private:
  // The cell, or procExp 1 "<operation> - invalid object".
  const IMPL::PROC_CELL& _Cell(const char* operation) const;
  // Lets go of the family; the handle is empty afterwards.
  void _Release();
  // Starts a new family on the pid.
  void _Set(std::int32_t pid, bool registered);
  bool _TryWait(std::int32_t pid) const;
  // Every Create: release, spawn, hold the new child's family.
  std::int32_t _Create(const stringEx& command_line, const stringEx& working_dir,
                       const std::vector<stringEx>& environment, std::int32_t priority, bool suspended, bool detached,
                       const stringEx& user, CPipe* output, CPipe* error, CPipe* input);
  bool _WaitForever(std::int32_t pid) const;

  IMPL::PROC_CELL* cell_ = nullptr;
  IMPL::shared_count* count_ = nullptr;
};

namespace IMPL {

// Sends the signal; false when it is 0 and the process does not exist;
// any other failure throws procExp with the given code. A pid of 0 or below
// (a group, or every process) never reaches the system: it answers as a
// process that does not exist.
bool PosixKill(std::int32_t pid, int signal_number, int code);
// Called by a handle's signal members between their look at the exit-code
// table and the signal, with the reap gate and the collect guard held
// (tests).
extern void (*signal_send_hook)();

// waitpid for the pid, repeated on EINTR: the pid collected, or 0 with
// no_hang while it runs; -1 with status -2 when it is not a child (a pid of
// 0 or below answers so without a system call). Throws procExp 30.
std::int32_t PosixWait(std::int32_t pid, int& status, bool no_hang);

// The pid has an entry in the exit-code table, or signal 0 reaches it.
// Never throws.
bool ProcessExists(std::int32_t pid) noexcept;

// The poll interval of a timed wait: t / 8, at most 10 ms.
CTimeSpan WaitPollInterval(const CTimeSpan& timeout) noexcept;
// The interval the calling thread's last timed wait polled with.
extern thread_local std::int64_t last_wait_poll_interval;

// Microseconds per clock tick: 1,000,000 / _SC_CLK_TCK, or 10,000.
std::int64_t ClockTickMicroseconds() noexcept;

// The figures of a /proc/meminfo text, in bytes; outputs optional.
void ParseSysMemStatus(const stringEx& meminfo, std::uint64_t* total_physical, std::uint64_t* available_physical,
                       std::uint64_t* total_virtual, std::uint64_t* available_virtual);
// The machine-wide times of a /proc/stat text; outputs optional.
void ParseSysTimes(const stringEx& stat, std::int64_t tick, std::int64_t* user, std::int64_t* kernel,
                   std::int64_t* idle);
// The times of a per-process stat text, fields counted after the name's
// closing parenthesis; outputs optional. Start is the start time in
// microseconds since boot.
void ParseProcTimes(const stringEx& stat, std::int64_t tick, std::int64_t* start, std::int64_t* kernel,
                    std::int64_t* user);
// VmPeak and VmSize of a per-process status text, in bytes.
void ParseMemUsage(const stringEx& status, std::uint64_t& peak, std::uint64_t& current);

// The nice value of each priority level 0-6; other levels give 0.
inline constexpr int process_nice_table[7] = {20, 10, 5, 0, -5, -10, -20};
inline int NiceOfLevel(std::int32_t level) noexcept {
  return level >= 0 && level <= 6 ? process_nice_table[level] : 0;
}

// The scheduling of a pid on the library's levels. GetSchedParam first
// reports policy 0 and level 3; it returns 2 when the level came from the
// policy's priority range, 1 when the policy was read but has no range
// (level 3), 0 when the policy could not be read. SetSchedParam returns 1
// on success, 0 on a failure it does not throw (throw_on_error clear, or
// ENOSYS, which never throws). Codes 9 and 10.
std::int32_t GetSchedParam(std::int32_t pid, std::int32_t& policy, std::int32_t& level, bool throw_on_error);
std::int32_t SetSchedParam(std::int32_t pid, std::int32_t policy, std::int32_t level, bool throw_on_error);
// The scheduling priority of a level on a policy's range (0 when the range
// is unknown); a level far above 6 gives INT_MAX, which the system refuses.
int SchedPriorityOfLevel(std::uint32_t level, int min, int max) noexcept;
// A new child's priority level (-1: unchanged): the scheduling priority
// when the process has a derived level that differs, then the nice value.
// Failures are not reported. Only system calls (no message is built when
// nothing throws), so a forked child may call it.
void ApplyPriorityLevel(std::int32_t pid, std::int32_t level) noexcept;
// The level of a scheduling priority on a range of more than one value.
std::int32_t LevelOfSchedPriority(int priority, int min, int max) noexcept;
// The level whose nice band holds the value.
std::int32_t LevelOfNice(int nice) noexcept;

// One spawn: what CProcess::Create passes on.
struct SPAWN_REQUEST {
  const stringEx& command_line;
  const stringEx& working_dir;
  const std::vector<stringEx>& environment;
  std::int32_t priority;
  bool suspended;
  bool detached;
  const stringEx& user;
  CPipe* output;
  CPipe* error;
  CPipe* input;
};

// The general spawn; the posix_spawnp path when nothing needs the fork
// path. Returns the registered child's pid, and its entry's id in the
// exit-code table.
std::int32_t SpawnChild(const SPAWN_REQUEST& request, std::uint64_t& entry);

// Which path the calling thread's last spawn took: 's' posix_spawnp,
// 'f' fork.
extern thread_local char last_spawn_path;

// The dup2 of the fork child's redirection: a seam for tests of its
// failure (which ends the child with 249).
extern int (*spawn_child_dup2)(int, int);

// The runner: the per-read wait of the calling thread's last limited run,
// in microseconds, and a hook called after a read found nothing, before
// the runner asks whether the child has ended (tests).
extern thread_local std::int64_t last_runner_read_wait;
extern void (*runner_empty_read_hook)();

// getrlimit and setrlimit; failures throw procExp with the caller's code.
void GetResLimit(int resource, std::uint64_t& soft, std::uint64_t& hard, int code);
void SetResLimit(int resource, std::uint64_t soft, std::uint64_t hard, int code);

}  // namespace IMPL

// The level a text names by its prefix after leading white space, in any
// ASCII case: "idle" 0, "low" 1, "below" 2, "above" 4, "high" 5,
// "realtime" 6; anything else 3.
std::int32_t StrToPriority(const stringEx& text);

}  // namespace Velk
