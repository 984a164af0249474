/* Coverage builds only (VELK_COVERAGE): linked into every program of the
   build, so that every process leaves its coverage profile, children
   included. Clang's profile run-time writes the profile from an exit
   handler; a process that leaves through _exit, _Exit or abort, or that
   replaces itself through exec, runs none, and a fork child would write
   under its parent's process id (the run-time expands %p once, at start).

   Here, defined in the program itself so that its calls and its shared
   libraries' calls reach them whatever environment a child gets:
   - _exit, _Exit, abort and the exec family (execve, execv, execvp,
     execvpe, execl, execle, execlp, fexecve, execveat) write the profile,
     clear the counters (an exec that fails counts on from zero) and go on
     to the C library's. posix_spawn, system and popen start a new image
     in a child that shares the caller's memory and runs none of the
     program's code: nothing to write there.
   - A fork child renames its profile to its own process id before it runs
     on, and keeps the counts it inherits, so that the counts of a function
     that forked stay consistent (its entry counted in both profiles).
   - A vfork child, which shares its parent's memory, writes nothing.
   - A file-size limit (RLIMIT_FSIZE) would keep the profile from being
     written, or kill the process with SIGXFSZ. Each write here lifts it
     (root may) and puts it back; just before the run-time's own write at
     exit it is lifted for good. Where it cannot be lifted (an account
     without CAP_SYS_RESOURCE), the profile goes into a sparse spare file
     that setrlimit made, before it set the limit, for the process id (an
     exec keeps it, so the program started under the limit finds it);
     filled through a mapping, which the limit does not govern, then cut
     to size. Without a spare the profile is lost rather than the
     process's end changed.
   - Where the tests' fault seam is preloaded (tests/shims/fault_shim.c),
     it is paused while a profile is written: the writes are not the
     program's calls, to be counted or failed.

   Writing a profile is not async-signal-safe (the run-time opens, locks,
   maps and allocates): a fork child of a threaded program relies on the C
   library's malloc and stdio staying usable after fork, as glibc's do,
   and an _exit from a signal handler (the fatal-error handler's) could
   hang if the signal came inside malloc. That is acceptable in a build
   made only to measure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

/* Clang's profile run-time, linked into every instrumented program. */
int __llvm_profile_write_file(void);
void __llvm_profile_reset_counters(void);
void __llvm_profile_set_filename(const char* pattern);
void __llvm_profile_register_write_file_atexit(void);
void __llvm_profile_initialize_file(void);
uint64_t __llvm_profile_get_size_for_buffer(void);
int __llvm_profile_write_buffer(char* buffer);

/* The profile's name pattern compiled into the programs; the run-time
   takes LLVM_PROFILE_FILE before it. */
#ifndef VELK_PROFILE_PATTERN
#error "VELK_PROFILE_PATTERN must name the profile pattern"
#endif

/* The process whose memory this is: a child that shares it (vfork) is
   not. */
static pid_t owner;

/* The C library's definitions, found before any child is started. */
static void (*real__exit)(int);
static void (*real__Exit)(int);
static void (*real_abort)(void);
static int (*real_execve)(const char*, char* const[], char* const[]);
static int (*real_execv)(const char*, char* const[]);
static int (*real_execvp)(const char*, char* const[]);
static int (*real_execvpe)(const char*, char* const[], char* const[]);
static int (*real_fexecve)(int, char* const[], char* const[]);
static int (*real_execveat)(int, const char*, char* const[], char* const[], int);
static int (*real_setrlimit)(__rlimit_resource_t, const struct rlimit*);

/* The fault seam's pause, where it is preloaded. */
static void (*pause_faults)(int);
static void pause_seam(int pause) {
  if (pause_faults) pause_faults(pause);
}

#define FIND(name) \
  if (!real_##name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

static void find_all(void) {
  FIND(_exit);
  FIND(_Exit);
  FIND(abort);
  FIND(execve);
  FIND(execv);
  FIND(execvp);
  FIND(execvpe);
  FIND(fexecve);
  FIND(execveat);
  FIND(setrlimit);
}

/* The profiles' pattern: the environment's, else the programs' own. */
static const char* pattern(void) {
  const char* text = getenv("LLVM_PROFILE_FILE");
  return text && *text ? text : VELK_PROFILE_PATTERN;
}

/* The pattern with `id` in place of %p; 0 when it does not fit. */
static int with_id(char* name, size_t size, const char* text, pid_t id) {
  char digits[24];
  int count = 0;
  for (unsigned long rest = (unsigned long)id; count == 0 || rest != 0; rest /= 10)
    digits[count++] = (char)('0' + rest % 10);
  size_t at = 0;
  for (const char* p = text; *p; ++p) {
    if (at + sizeof digits >= size) return 0;
    if (p[0] == '%' && p[1] == 'p') {
      for (int i = count; i > 0; --i) name[at++] = digits[i - 1];
      ++p;
    } else {
      name[at++] = *p;
    }
  }
  name[at] = '\0';
  return 1;
}

/* The spare file of a process: "<pid>.spare" beside the profiles. */
static int spare_name(char* name, size_t size, pid_t id) {
  const char* text = pattern();
  const char* slash = strrchr(text, '/');
  const int dir = slash ? (int)(slash - text + 1) : 0;
  return snprintf(name, size, "%.*s%ld.spare", dir, text, (long)id) < (int)size;
}

/* Room for any program's profile; sparse, so it takes no disk. */
#define SPARE_BYTES ((off_t)256 << 20)

/* Writes the profile into this process's spare file, cut to size and
   renamed "<pid>-<inode>-limited.profraw". */
static void write_spare(void) {
  char spare[4096], done[4200];
  if (!spare_name(spare, sizeof spare, getpid())) return;
  const int fd = open(spare, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  const uint64_t size = __llvm_profile_get_size_for_buffer();
  if (fstat(fd, &status) == 0 && (uint64_t)status.st_size >= size) {
    char* view = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      const int failed = __llvm_profile_write_buffer(view);
      munmap(view, size);
      const size_t cut = strlen(spare) - strlen(".spare");
      if (!failed && ftruncate(fd, (off_t)size) == 0 &&
          snprintf(done, sizeof done, "%.*s-%lu-limited.profraw", (int)cut, spare, (unsigned long)status.st_ino) <
              (int)sizeof done)
        (void)rename(spare, done);
    }
  }
  close(fd);
}

/* Lifts a file-size limit for good; 0 when there is one that stays. */
static int lifted(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1;
  const struct rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
  return setrlimit(RLIMIT_FSIZE, &none) == 0;
}

/* Writes what this process counted so far and starts the counts again.
   A file-size limit is lifted for the write and put back; where it
   cannot be, the profile goes into the spare, and before an exec nothing
   is written: the spare is kept for the new program. */
static void flush(int before_exec) {
  if (getpid() != owner) return;
  struct rlimit kept;
  const int limited = getrlimit(RLIMIT_FSIZE, &kept) == 0 && kept.rlim_cur != RLIM_INFINITY;
  pause_seam(1);
  if (!limited || lifted()) {
    __llvm_profile_write_file();
    if (limited) (void)real_setrlimit(RLIMIT_FSIZE, &kept);
  } else if (!before_exec) {
    write_spare();
  }
  __llvm_profile_reset_counters();
  pause_seam(0);
}

/* Runs just before the run-time's own write at exit, and pauses the
   fault seam for it. Where a file-size limit stays, the profile goes into
   the spare and the run-time's write to /dev/null. */
static void before_exit_write(void) {
  if (getpid() != owner) return;
  pause_seam(1);
  if (lifted()) return;
  write_spare();
  __llvm_profile_set_filename("/dev/null");
}

/* A fork child: the pattern with its own process id in place of %p (the
   run-time takes a new pattern only when it differs from its current one). */
static void in_fork_child(void) {
  owner = getpid();
  char name[4096];
  if (with_id(name, sizeof name, pattern(), owner)) __llvm_profile_set_filename(name);
}

/* Ahead of the run-time's start-up (constructors with a priority run
   before the plain ones): registering its exit write first puts this
   file's exit handler after it, so that the handler runs just before the
   write. */
__attribute__((constructor(101))) static void start(void) {
  owner = getpid();
  find_all();
  pause_faults = (void (*)(int))dlsym(RTLD_DEFAULT, "velk_fault_pause");
  /* The run-time's start-up makes the profiles' folder: not the program's
     calls either (its own start-up, later, finds the work done). */
  pause_seam(1);
  __llvm_profile_initialize_file();
  pause_seam(0);
  __llvm_profile_register_write_file_atexit();
  atexit(before_exit_write);
  pthread_atfork(NULL, NULL, in_fork_child);
}

/* --- The ends --------------------------------------------------------------- */

void _exit(int status) {
  flush(0);
  FIND(_exit);
  real__exit(status);
  __builtin_unreachable();
}

void _Exit(int status) {
  flush(0);
  FIND(_Exit);
  real__Exit(status);
  __builtin_unreachable();
}

void abort(void) {
  flush(0);
  FIND(abort);
  real_abort();
  __builtin_unreachable();
}

/* --- The exec family -------------------------------------------------------- */

int execve(const char* path, char* const argv[], char* const envp[]) {
  flush(1);
  FIND(execve);
  return real_execve(path, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  flush(1);
  FIND(execv);
  return real_execv(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  flush(1);
  FIND(execvp);
  return real_execvp(file, argv);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  flush(1);
  FIND(execvpe);
  return real_execvpe(file, argv, envp);
}

int fexecve(int fd, char* const argv[], char* const envp[]) {
  flush(1);
  FIND(fexecve);
  return real_fexecve(fd, argv, envp);
}

int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  flush(1);
  FIND(execveat);
  return real_execveat(dirfd, path, argv, envp, flags);
}

/* The list forms go through the vector forms above. The arguments run
   from `first` to the null one (execle's environment follows it). */
static size_t count_arguments(const char* first, va_list arguments) {
  size_t count = 0;
  for (const char* argument = first; argument; argument = va_arg(arguments, const char*)) ++count;
  return count;
}

static void fill_arguments(char** argv, const char* first, va_list arguments) {
  size_t at = 0;
  for (const char* argument = first; argument; argument = va_arg(arguments, const char*)) argv[at++] = (char*)argument;
  argv[at] = NULL;
}

/* Declares `argv`: `first` and the arguments after it, null-ended;
   `arguments` is left after the null one, where execle's environment is. */
#define LIST_ARGUMENTS(first, arguments)                    \
  va_start(arguments, first);                               \
  const size_t count = count_arguments(first, arguments);   \
  va_end(arguments);                                        \
  char* argv[count + 1];                                    \
  va_start(arguments, first);                               \
  fill_arguments(argv, first, arguments)

int execl(const char* path, const char* first, ...) {
  va_list arguments;
  LIST_ARGUMENTS(first, arguments);
  va_end(arguments);
  return execv(path, argv);
}

int execlp(const char* file, const char* first, ...) {
  va_list arguments;
  LIST_ARGUMENTS(first, arguments);
  va_end(arguments);
  return execvp(file, argv);
}

int execle(const char* path, const char* first, ...) {
  va_list arguments;
  LIST_ARGUMENTS(first, arguments);
  char* const* envp = va_arg(arguments, char* const*);
  va_end(arguments);
  return execve(path, argv, envp);
}

/* --- The file-size limit ---------------------------------------------------- */

/* A process that lowers its file-size limit first gets its spare file. */
int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) {
  FIND(setrlimit);
  char spare[4096];
  if (resource == RLIMIT_FSIZE && limit->rlim_cur != RLIM_INFINITY && getpid() == owner &&
      spare_name(spare, sizeof spare, owner)) {
    const int fd = open(spare, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)ftruncate(fd, SPARE_BYTES);
      close(fd);
    }
  }
  return real_setrlimit(resource, limit);
}
