/* A fault seam for the tests, preloaded (LD_PRELOAD) in front of the C
   library: the calls a program makes when it writes are counted, and the
   one numbered N fails with a chosen errno, is interrupted once (EINTR) or
   takes only part of its bytes. The program under test stays as it is.

   Counted: open, openat and creat with a write flag (O_WRONLY, O_RDWR,
   O_CREAT, O_TRUNC, O_TMPFILE), write, pwrite, writev, copy_file_range,
   fsync, fdatasync,
   ftruncate, fallocate, rename, renameat, renameat2, link, linkat, unlink,
   unlinkat, mkdir, mkdirat, rmdir, fchmod, fchown, and close of a
   descriptor that such an open returned; and dlclose, whose failure
   leaves the library loaded. Reads are not counted.

   Named only: pipe, pipe2, dup, fcntl, ppoll, fork (vfork too), posix_spawn,
   posix_spawnp, posix_spawn_file_actions_init, _adddup2 and _addclose,
   sched_getaffinity, sched_setaffinity, pthread_getaffinity_np,
   pthread_setaffinity_np, dlopen, opendir, fdopendir, readdir, chmod, pathconf, pread, fstatat,
   fsetxattr, fremovexattr, fgetxattr, stat and fstat (pread64, fstatat64, stat64 and fstat64 counting as them;
   a short pread gives nothing, as the end of a file that shrank; a short
   dlopen opens the C library in the named one's place, a library that
   has none of the names looked for) count only
   among the calls of their own name, for a plan that names them
   ("pipe2@1:EMFILE"); they stay out of the numbered count and of the
   trace, so the walks' counts do not see them (fcntl counts every
   command: a plan arms it just before the call it means). Each fails in its own convention: -1 and errno, the
   error number as the result (posix_spawn*, pthread_*), null (dlopen,
   leaving dlerror as it was) or null and errno (opendir, fdopendir, readdir:
   readdir64 counts as readdir).

   pthread_create, the pthread_attr_ calls the library makes (init,
   destroy, getschedpolicy, getschedparam, setinheritsched,
   setschedpolicy, setschedparam, setdetachstate, setguardsize,
   setstacksize), pthread_mutexattr_settype, sem_init, sem_open,
   shm_open, mmap (mmap64 too), munmap, waitpid and sigaltstack are named
   only as well; sem_open fails with SEM_FAILED and mmap with MAP_FAILED,
   each with errno. A plan armed for the calling thread does not see the
   calls of a thread it starts (its alternate signal stack): arm it for every thread to reach those.
   mmap and munmap go on to the kernel directly, not through the C
   library's entry found by name: the look-up must not run inside a
   mapping that an allocator or a sanitizer's run-time makes.

   The heap is named only too, as one name for every call of the C
   library's allocator that can fail: malloc, calloc, realloc,
   reallocarray, memalign, aligned_alloc, valloc, pvalloc and
   posix_memalign ("heap@40:ENOMEM": the 40th heap call gives null, or
   ENOMEM from posix_memalign). A plan that names the heap also traces its
   calls ("N heap", N among the heap's calls), so that a run with
   "heap@0:count" counts them. Blocks come from the C library's own
   allocator; free is its own. A sanitizer's allocator stands in front of
   the seam's: there a plan fails no heap call.

   pthread_key_create and pthread_key_delete are named only too. The kind
   "beyond" makes pthread_key_create succeed with the key PTHREAD_KEYS_MAX
   and create none, as a C library with more keys would hand out; its
   delete succeeds, and velk_fault_keys_beyond tells how many such keys
   are not deleted yet.

   The kind "stop" makes a call of one result (fchmod, fsetxattr and
   their like) and then stops the process (SIGSTOP) until it is continued:
   a test's parent looks at what the call left, at each step of a run.

   The kind "sameinode" lets a status read (stat, fstat, fstatat) through
   and then gives every regular file the inode number 1, as a file system
   that repeats inode numbers (a FUSE one giving a constant) tells them.

   A failing or interrupted close closes all the same, as Linux does; a
   short write takes half the bytes (a call of one byte is left whole).
   A plan naming close ("close@N") counts every close, of a descriptor
   only read too, and traces each as "N any close".

   Set by the environment at load, for a whole program run:
     VELK_FAULT_PLAN   "N:WHAT", or several joined by ",": call N gets WHAT,
                       one of count (nothing), EINTR, short or an errno
                       name of the kinds table (EIO, ENOSPC, EDQUOT, EMFILE,
                       ENFILE, EAGAIN, ENOMEM, EINVAL, EPERM, ESRCH, EBADF,
                       ENOENT, EACCES, EOVERFLOW, EFAULT, EXDEV, ENOSYS,
                       EOPNOTSUPP, EEXIST, ENAMETOOLONG, ECHILD, EBUSY,
                       ENODEV) or beyond
                       (above); every thread's calls count.
                       "NAME@N:WHAT" counts the calls of that name only
                       (fsync@1: the first fsync, whatever thread makes it);
                       "N+:WHAT" or "NAME@N+:WHAT" gives WHAT to call N
                       and to every later one
     VELK_FAULT_TRACE  a file that gets a line "N name" for each counted call
   or by the control functions below, which a test finds with dlsym
   (velk_fault_plan takes the same text).

   The coverage build's profile writes (tests/shims/profile_flush.c) pause
   the seam: they are not the program's calls. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

enum {
  fault_count = 0,
  fault_error = 1,
  fault_eintr = 2,
  fault_short = 3,
  fault_beyond = 4,
  fault_stop = 5,
  fault_same_inode = 6
};

/* What one call gets. */
struct fault {
  long target; /* the call's number, from 1 */
  int what;
  int error;
  char name[48]; /* counted among the calls of this name only; "" all */
  int from_on;   /* every later call gets it too */
};

/* Whether the call numbered `counted` is the fault's. */
static int fault_hit(const struct fault* fault, long counted) {
  return fault->target == counted || (fault->from_on && fault->target > 0 && counted > fault->target);
}

/* The calls that fault in one run: the first, and a few more. */
#define FAULTS 8
struct plan {
  int count;
  struct fault faults[FAULTS];
};

/* Process-wide counting, or the arming thread's own. */
static atomic_int process_armed;
static atomic_long process_calls;
static struct plan process_plan;
static __thread int thread_armed;
static __thread long thread_calls;
static __thread struct plan thread_plan;

/* The calls of each planned fault's name, where it has one. */
static atomic_long named_calls[FAULTS];

static atomic_int target_reached;
static atomic_int paused;
/* Set once a plan names the heap: until then its calls pass at once. */
static atomic_int heap_planned;
static int trace_fd = -1;

/* The names of the counted calls, by number (the first ones). */
#define NAMES 8192
static const char* names[NAMES + 1];

/* Descriptors opened for writing: only their close counts. */
#define TRACKED 65536
static atomic_uchar writing_fds[TRACKED];

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

/* The next definition of a function: the C library's. */
#define REAL(name)                            \
  static __typeof__(&name) real_##name;       \
  if (!real_##name) real_##name = (__typeof__(&name))next_symbol(#name)

/* Straight to the kernel: no look-up by name, which may allocate (the
   heap's calls are traced too). */
static ssize_t raw_write(int fd, const void* data, size_t size) { return syscall(SYS_write, fd, data, size); }

static void trace(long number, const char* name) {
  if (trace_fd < 0) return;
  char line[64];
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + number % 10);
  while ((number /= 10) != 0);
  size_t at = 0;
  while (n > 0) line[at++] = digits[--n];
  line[at++] = ' ';
  for (const char* p = name; *p && at < sizeof line - 1; ++p) line[at++] = *p;
  line[at++] = '\n';
  raw_write(trace_fd, line, at);
}

/* Counts the call when armed; 1 with its fault when it has one. The
   faults of a plan that name a call count it as `named_as` (null: none
   does). */
static int take_as(const char* name, const char* named_as, struct fault* fault) {
  long number;
  struct plan plan;
  if (atomic_load(&paused)) {
    return 0;
  } else if (thread_armed) {
    number = ++thread_calls;
    plan = thread_plan;
  } else if (atomic_load(&process_armed)) {
    number = atomic_fetch_add(&process_calls, 1) + 1;
    plan = process_plan;
  } else {
    return 0;
  }
  const int saved = errno;
  if (number <= NAMES) names[number] = name;
  trace(number, name);
  errno = saved;
  /* Every named fault counts each call of its name, also one that an
     earlier fault of the plan takes. */
  int hit = -1;
  for (int i = 0; i < plan.count; ++i) {
    long counted = number;
    if (plan.faults[i].name[0]) {
      if (!named_as || strcmp(plan.faults[i].name, named_as) != 0) continue;
      counted = atomic_fetch_add(&named_calls[i], 1) + 1;
    }
    if (hit < 0 && fault_hit(&plan.faults[i], counted)) hit = i;
  }
  if (hit < 0) return 0;
  if (hit == 0) atomic_store(&target_reached, 1);
  if (plan.faults[hit].what == fault_count) return 0;
  *fault = plan.faults[hit];
  return 1;
}

static int take(const char* name, struct fault* fault) { return take_as(name, name, fault); }

/* A call of the named-only kind: it counts among the calls of its name
   for the planned faults that name it, and nowhere else. As in take(),
   every fault that names it counts it, also one that an earlier fault of
   the plan takes: "sem_init@1:EPERM,sem_init@2:EPERM" fails the first two.
   `number`, where given, gets the call's number among its name's calls
   (as the first fault that names it counts them; 0 when none does). */
static int take_named_numbered(const char* name, struct fault* fault, long* number) {
  struct plan plan;
  if (number) *number = 0;
  if (atomic_load(&paused))
    return 0;
  else if (thread_armed)
    plan = thread_plan;
  else if (atomic_load(&process_armed))
    plan = process_plan;
  else
    return 0;
  int hit = -1;
  for (int i = 0; i < plan.count; ++i) {
    if (strcmp(plan.faults[i].name, name) != 0) continue;
    const long counted = atomic_fetch_add(&named_calls[i], 1) + 1;
    if (number && *number == 0) *number = counted;
    if (fault_hit(&plan.faults[i], counted) && hit < 0) hit = i;
  }
  if (hit < 0) return 0;
  if (hit == 0) atomic_store(&target_reached, 1);
  if (plan.faults[hit].what == fault_count) return 0;
  *fault = plan.faults[hit];
  return 1;
}

static int take_named(const char* name, struct fault* fault) { return take_named_numbered(name, fault, 0); }

/* The planned error number itself, for the calls that return it. */
static int error_number(const struct fault* fault) { return fault->what == fault_eintr ? EINTR : fault->error; }

/* The result of a call made, once the process was stopped and continued. */
static long stopped_after(long result) {
  const int saved = errno;
  kill(getpid(), SIGSTOP);
  errno = saved;
  return result;
}

/* -1 with the planned errno. */
static int failed(const struct fault* fault) {
  errno = fault->what == fault_eintr ? EINTR : fault->error;
  return -1;
}

static int writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE;
}

static void note_open(int fd, int flags) {
  if (fd >= 0 && fd < TRACKED) atomic_store(&writing_fds[fd], (unsigned char)writes(flags));
}

/* --- Control ---------------------------------------------------------------- */

/* Starts counting from 0: call `target` (1 first; 0 none) gets `what`
   (fault_error with `error`, fault_eintr, fault_short). Per thread counts
   only the calling thread's calls. */
void velk_fault_arm(long target, int what, int error, int per_thread) {
  struct plan plan = {1, {{target, what, error, "", 0}}};
  atomic_store(&target_reached, 0);
  for (int i = 0; i < FAULTS; ++i) atomic_store(&named_calls[i], 0);
  if (per_thread) {
    thread_plan = plan;
    thread_calls = 0;
    thread_armed = 1;
  } else {
    process_plan = plan;
    atomic_store(&process_calls, 0);
    atomic_store(&process_armed, 1);
  }
}

/* One more call that faults in the armed run (up to 8 in all). */
void velk_fault_add(long target, int what, int error) {
  struct plan* plan = thread_armed ? &thread_plan : &process_plan;
  if (plan->count < FAULTS) plan->faults[plan->count++] = (struct fault){target, what, error, "", 0};
}

static struct fault* last_fault(void) {
  struct plan* plan = thread_armed ? &thread_plan : &process_plan;
  return &plan->faults[plan->count - 1];
}

/* The last planned fault counts the calls of `name` only. */
static void name_last_fault(const char* name, size_t length) {
  struct fault* fault = last_fault();
  if (length >= sizeof fault->name) length = sizeof fault->name - 1;
  memcpy(fault->name, name, length);
  fault->name[length] = '\0';
  if (strcmp(fault->name, "heap") == 0) atomic_store(&heap_planned, 1);
}

/* Stops counting; the calls counted. */
long velk_fault_disarm(void) {
  long calls;
  if (thread_armed) {
    thread_armed = 0;
    calls = thread_calls;
  } else {
    atomic_store(&process_armed, 0);
    calls = atomic_load(&process_calls);
  }
  return calls;
}

/* The name of counted call `number`, or null. */
const char* velk_fault_name(long number) { return number >= 1 && number <= NAMES ? names[number] : 0; }

/* Whether the first planned call was reached since the last arming. */
int velk_fault_reached(void) { return atomic_load(&target_reached); }

/* While paused (non-zero), no thread's calls are counted or failed. */
void velk_fault_pause(int pause) { atomic_store(&paused, pause); }

/* The kinds of fault a plan names. */
static const struct {
  const char* name;
  int what, error;
} kinds[] = {{"count", fault_count, 0},     {"EINTR", fault_eintr, 0},       {"short", fault_short, 0},
             {"EIO", fault_error, EIO},     {"ENOSPC", fault_error, ENOSPC}, {"EDQUOT", fault_error, EDQUOT},
             {"EMFILE", fault_error, EMFILE}, {"ENFILE", fault_error, ENFILE}, {"EAGAIN", fault_error, EAGAIN},
             {"ENOMEM", fault_error, ENOMEM}, {"EINVAL", fault_error, EINVAL}, {"EPERM", fault_error, EPERM},
             {"ESRCH", fault_error, ESRCH}, {"EBADF", fault_error, EBADF},   {"ENOENT", fault_error, ENOENT},
             {"EACCES", fault_error, EACCES}, {"EOVERFLOW", fault_error, EOVERFLOW},
             {"EFAULT", fault_error, EFAULT}, {"EXDEV", fault_error, EXDEV},
             {"ENOSYS", fault_error, ENOSYS}, {"EOPNOTSUPP", fault_error, EOPNOTSUPP},
             {"EEXIST", fault_error, EEXIST}, {"ENAMETOOLONG", fault_error, ENAMETOOLONG},
             {"ECHILD", fault_error, ECHILD}, {"EBUSY", fault_error, EBUSY},
             {"ENODEV", fault_error, ENODEV}, {"beyond", fault_beyond, 0}, {"stop", fault_stop, 0},
             {"sameinode", fault_same_inode, 0}};

/* Arms the plan text of VELK_FAULT_PLAN: process-wide, or for the calling
   thread's calls only. 0, or -1 (nothing armed) when a part of it is not
   understood. */
int velk_fault_plan(const char* plan, int per_thread) {
  for (int first = 1; plan && *plan; first = 0) {
    const char* at = strchr(plan, '@');
    const char* colon = strchr(plan, ':');
    const int named = at && colon && at < colon;
    const char* name = plan;
    const size_t name_length = named ? (size_t)(at - plan) : 0;
    char* end;
    const long target = strtol(named ? at + 1 : plan, &end, 10);
    const int from_on = *end == '+';
    if (from_on) ++end;
    if (*end != ':') break;
    const char* what = end + 1;
    const size_t length = strcspn(what, ",");
    size_t kind = 0;
    while (kind < sizeof kinds / sizeof kinds[0] &&
           (strlen(kinds[kind].name) != length || strncmp(what, kinds[kind].name, length) != 0))
      ++kind;
    if (kind == sizeof kinds / sizeof kinds[0]) break;
    if (first)
      velk_fault_arm(target, kinds[kind].what, kinds[kind].error, per_thread);
    else
      velk_fault_add(target, kinds[kind].what, kinds[kind].error);
    if (named) name_last_fault(name, name_length);
    last_fault()->from_on = from_on;
    plan = what[length] ? what + length + 1 : 0;
  }
  if (!plan || !*plan) return 0;
  velk_fault_disarm();
  return -1;
}

__attribute__((constructor)) static void arm_from_environment(void) {
  const char* path = getenv("VELK_FAULT_TRACE");
  if (path && *path) {
    REAL(open);
    trace_fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  velk_fault_plan(getenv("VELK_FAULT_PLAN"), 0);
}

/* --- Opening ---------------------------------------------------------------- */

static int mode_needed(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int open_counted(const char* name, int dir, const char* path, int flags, mode_t mode) {
  struct fault fault;
  if (writes(flags) && take(name, &fault) && fault.what != fault_short) return failed(&fault);
  REAL(openat);
  const int fd = real_openat(dir, path, flags, mode);
  note_open(fd, flags);
  return fd;
}

#define OPEN_FORMS(name)                                              \
  int name(const char* path, int flags, ...) {                        \
    mode_t mode = 0;                                                  \
    if (mode_needed(flags)) {                                         \
      va_list args;                                                   \
      va_start(args, flags);                                          \
      mode = va_arg(args, mode_t);                                    \
      va_end(args);                                                   \
    }                                                                 \
    return open_counted(#name, AT_FDCWD, path, flags, mode);          \
  }
OPEN_FORMS(open)
OPEN_FORMS(open64)

#define OPENAT_FORMS(name)                                            \
  int name(int dir, const char* path, int flags, ...) {               \
    mode_t mode = 0;                                                  \
    if (mode_needed(flags)) {                                         \
      va_list args;                                                   \
      va_start(args, flags);                                          \
      mode = va_arg(args, mode_t);                                    \
      va_end(args);                                                   \
    }                                                                 \
    return open_counted(#name, dir, path, flags, mode);               \
  }
OPENAT_FORMS(openat)
OPENAT_FORMS(openat64)

int __open_2(const char* path, int flags) { return open_counted("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_counted("open", AT_FDCWD, path, flags, 0); }
int __openat_2(int dir, const char* path, int flags) { return open_counted("openat", dir, path, flags, 0); }
int __openat64_2(int dir, const char* path, int flags) { return open_counted("openat", dir, path, flags, 0); }
int creat(const char* path, mode_t mode) {
  return open_counted("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return open_counted("creat", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* A plan that names close ("close@3:EIO") counts every close, also of a
   descriptor only read, as a file system whose close reports a failed
   write-back fails them all; the walks' numbering counts the closes of
   what was opened for writing alone. Such a plan traces each close as
   "N any close", N among the closes. */
int close(int fd) {
  REAL(close);
  struct fault fault;
  const int counted = fd >= 0 && fd < TRACKED && atomic_exchange(&writing_fds[fd], 0);
  long number;
  int fails = take_named_numbered("close", &fault, &number) && fault.what != fault_short;
  if (number > 0) trace(number, "any close");
  struct fault numbered;
  if (counted && take_as("close", 0, &numbered) && numbered.what != fault_short && !fails) {
    fault = numbered;
    fails = 1;
  }
  if (fails) {
    real_close(fd);
    return failed(&fault);
  }
  return real_close(fd);
}

/* --- Writing ------------------------------------------------------------------ */

/* The byte count a call may take: half of it when the call is the short one. */
static size_t allowed(const char* name, size_t size, int* fault_result) {
  struct fault fault;
  *fault_result = 0;
  if (!take(name, &fault)) return size;
  if (fault.what != fault_short) {
    *fault_result = failed(&fault);
    return 0;
  }
  return size > 1 ? size / 2 : size;
}

ssize_t write(int fd, const void* data, size_t size) {
  int fault_result;
  const size_t take_size = allowed("write", size, &fault_result);
  if (fault_result) return fault_result;
  return raw_write(fd, data, take_size);
}

#define PWRITE_FORMS(name, offset_type)                                          \
  ssize_t name(int fd, const void* data, size_t size, offset_type offset) {      \
    REAL(name);               \
    int fault_result;                                                            \
    const size_t take_size = allowed(#name, size, &fault_result);                \
    if (fault_result) return fault_result;                                       \
    return real_##name(fd, data, take_size, offset);                             \
  }
PWRITE_FORMS(pwrite, off_t)
PWRITE_FORMS(pwrite64, off64_t)

ssize_t writev(int fd, const struct iovec* parts, int count) {
  REAL(writev);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  int fault_result;
  size_t left = allowed("writev", total, &fault_result);
  if (fault_result) return fault_result;
  if (left == total || count > 64) return real_writev(fd, parts, count);
  struct iovec cut[64];
  int used = 0;
  for (; used < count && left > 0; ++used) {
    cut[used] = parts[used];
    if (cut[used].iov_len > left) cut[used].iov_len = left;
    left -= cut[used].iov_len;
  }
  return real_writev(fd, cut, used);
}

/* The kernel's copy between two descriptors: a write of the target. */
ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t size, unsigned flags) {
  REAL(copy_file_range);
  int fault_result;
  const size_t take_size = allowed("copy_file_range", size, &fault_result);
  if (fault_result) return fault_result;
  return real_copy_file_range(in, in_offset, out, out_offset, take_size, flags);
}

/* --- Calls of one result -------------------------------------------------------- */

/* A call that returns 0 or -1: failed, interrupted, or passed on. */
#define PLAIN(name, params, args)                 \
  int name params {                               \
    REAL(name);                                   \
    struct fault fault;                            \
    if (take(#name, &fault) && fault.what != fault_short) \
      return fault.what == fault_stop ? (int)stopped_after(real_##name args) : failed(&fault); \
    return real_##name args;                      \
  }

PLAIN(fsync, (int fd), (fd))
PLAIN(fdatasync, (int fd), (fd))
PLAIN(ftruncate, (int fd, off_t length), (fd, length))
PLAIN(ftruncate64, (int fd, off64_t length), (fd, length))
PLAIN(fallocate, (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length))
PLAIN(fallocate64, (int fd, int mode, off64_t offset, off64_t length), (fd, mode, offset, length))
PLAIN(rename, (const char* from, const char* to), (from, to))
PLAIN(renameat, (int from_dir, const char* from, int to_dir, const char* to), (from_dir, from, to_dir, to))
PLAIN(renameat2, (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
      (from_dir, from, to_dir, to, flags))
PLAIN(link, (const char* from, const char* to), (from, to))
PLAIN(linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
      (from_dir, from, to_dir, to, flags))
PLAIN(unlink, (const char* path), (path))
PLAIN(unlinkat, (int dir, const char* path, int flags), (dir, path, flags))
PLAIN(mkdir, (const char* path, mode_t mode), (path, mode))
PLAIN(mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode))
PLAIN(rmdir, (const char* path), (path))
PLAIN(fchmod, (int fd, mode_t mode), (fd, mode))
PLAIN(fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
PLAIN(dlclose, (void* handle), (handle))

/* --- Calls counted by name only ---------------------------------------------------- */

/* -1 with the planned errno, or passed on; counted among the calls of
   `counted`. */
#define NAMED_AS(type, name, counted, params, args)                     \
  type name params {                                                    \
    REAL(name);                                                         \
    struct fault fault;                                                 \
    if (take_named(counted, &fault) && fault.what != fault_short)     \
      return fault.what == fault_stop ? (type)stopped_after(real_##name args) : failed(&fault); \
    return real_##name args;                                            \
  }
#define NAMED(type, name, params, args) NAMED_AS(type, name, #name, params, args)

/* The planned error number as the result, or passed on. */
#define NAMED_NUMBER(name, params, args)                                \
  int name params {                                                     \
    REAL(name);                                                         \
    struct fault fault;                                                 \
    if (take_named(#name, &fault) && fault.what != fault_short) return error_number(&fault); \
    return real_##name args;                                            \
  }

NAMED(int, pipe, (int ends[2]), (ends))
NAMED(int, pipe2, (int ends[2], int flags), (ends, flags))
NAMED(int, dup, (int fd), (fd))
NAMED(int, chmod, (const char* path, mode_t mode), (path, mode))
NAMED(long, pathconf, (const char* path, int name), (path, name))
NAMED(int, ppoll, (struct pollfd* fds, nfds_t count, const struct timespec* limit, const sigset_t* mask),
      (fds, count, limit, mask))
NAMED(pid_t, fork, (void), ())

/* A vfork counts as a fork (a plan names fork for either: ThreadSanitizer
   makes every vfork a fork before this seam sees it). Passed on as a fork:
   a wrapper cannot pass a vfork on (its child would return through the
   wrapper's frame on the shared stack), and a fork child does what a vfork
   child does, only slower. */
pid_t vfork(void) { return fork(); }
NAMED(int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
      (fd, name, value, size, flags))
NAMED(int, fremovexattr, (int fd, const char* name), (fd, name))
NAMED(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size), (fd, name, value, size))
NAMED(ssize_t, readlinkat, (int dir, const char* path, char* text, size_t size), (dir, path, text, size))
NAMED(int, sched_getaffinity, (pid_t pid, size_t size, cpu_set_t* set), (pid, size, set))
NAMED(int, sched_setaffinity, (pid_t pid, size_t size, const cpu_set_t* set), (pid, size, set))

/* The checked form a fortified build calls; it counts as ppoll. */
int __ppoll_chk(struct pollfd* fds, nfds_t count, const struct timespec* limit, const sigset_t* mask,
                size_t fds_size) {
  (void)fds_size;
  return ppoll(fds, count, limit, mask);
}

/* The commands after the descriptor are one integer or one pointer. */
#define FCNTL_FORMS(name)                                               \
  int name(int fd, int command, ...) {                                  \
    REAL(name);                                                         \
    va_list args;                                                       \
    va_start(args, command);                                            \
    void* argument = va_arg(args, void*);                               \
    va_end(args);                                                       \
    struct fault fault;                                                 \
    if (take_named("fcntl", &fault) && fault.what != fault_short) return failed(&fault); \
    return real_##name(fd, command, argument);                          \
  }
FCNTL_FORMS(fcntl)
FCNTL_FORMS(fcntl64)

NAMED_NUMBER(posix_spawn,
             (pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]),
             (pid, path, actions, attributes, arguments, environment))
NAMED_NUMBER(posix_spawnp,
             (pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]),
             (pid, file, actions, attributes, arguments, environment))
NAMED_NUMBER(posix_spawn_file_actions_init, (posix_spawn_file_actions_t* actions), (actions))
NAMED_NUMBER(posix_spawn_file_actions_adddup2, (posix_spawn_file_actions_t* actions, int fd, int new_fd),
             (actions, fd, new_fd))
NAMED_NUMBER(posix_spawn_file_actions_addclose, (posix_spawn_file_actions_t* actions, int fd), (actions, fd))
NAMED_NUMBER(pthread_getaffinity_np, (pthread_t thread, size_t size, cpu_set_t* set), (thread, size, set))
NAMED_NUMBER(pthread_setaffinity_np, (pthread_t thread, size_t size, const cpu_set_t* set), (thread, size, set))

void* dlopen(const char* path, int flags) {
  REAL(dlopen);
  struct fault fault;
  if (take_named("dlopen", &fault)) {
    if (fault.what != fault_short) return 0;
    path = "libc.so.6";
  }
  return real_dlopen(path, flags);
}

/* Whether the call of that name fails by the plan: errno is set then, and
   the caller gives null. */
static int fails_with_null(const char* name) {
  struct fault fault;
  if (!take_named(name, &fault) || fault.what == fault_short) return 0;
  failed(&fault);
  return 1;
}

DIR* opendir(const char* path) {
  REAL(opendir);
  return fails_with_null("opendir") ? 0 : real_opendir(path);
}

DIR* fdopendir(int fd) {
  REAL(fdopendir);
  return fails_with_null("fdopendir") ? 0 : real_fdopendir(fd);
}

/* A folder's reading that fails after the entries before it, as one on a
   failing device or a network file system answers, or one of /proc whose
   process is out of reach: null and errno. readdir64 counts as readdir. */
struct dirent* readdir(DIR* stream) {
  REAL(readdir);
  return fails_with_null("readdir") ? 0 : real_readdir(stream);
}

struct dirent64* readdir64(DIR* stream) {
  REAL(readdir64);
  return fails_with_null("readdir") ? 0 : real_readdir64(stream);
}

/* Status reads. The 64-bit forms count as the plain ones: which of the two
   a program calls depends on how it was built, not on what it means. A
   "sameinode" fault reads the status and gives a regular file inode 1. */
#define STATUS_AS(name, counted, params, args)                                               \
  int name params {                                                                          \
    REAL(name);                                                                              \
    struct fault fault;                                                                      \
    if (take_named(counted, &fault) && fault.what != fault_short) {                          \
      if (fault.what != fault_same_inode)                                                    \
        return fault.what == fault_stop ? (int)stopped_after(real_##name args) : failed(&fault); \
      const int result = real_##name args;                                                   \
      if (result == 0 && S_ISREG(status->st_mode)) status->st_ino = 1;                       \
      return result;                                                                         \
    }                                                                                        \
    return real_##name args;                                                                 \
  }
STATUS_AS(fstatat, "fstatat", (int dir, const char* path, struct stat* status, int flags), (dir, path, status, flags))
STATUS_AS(fstatat64, "fstatat", (int dir, const char* path, struct stat64* status, int flags),
          (dir, path, status, flags))
STATUS_AS(stat, "stat", (const char* path, struct stat* status), (path, status))
STATUS_AS(stat64, "stat", (const char* path, struct stat64* status), (path, status))
STATUS_AS(fstat, "fstat", (int fd, struct stat* status), (fd, status))
STATUS_AS(fstat64, "fstat", (int fd, struct stat64* status), (fd, status))

/* A short pread gives nothing, as at the end of a file that shrank after
   its size was read; an error fails it. */
#define NAMED_READ(name, offset_type)                                                   \
  ssize_t name(int fd, void* data, size_t size, offset_type offset) {                  \
    REAL(name);                                                                         \
    struct fault fault;                                                                 \
    if (take_named("pread", &fault)) return fault.what == fault_short ? 0 : failed(&fault); \
    return real_##name(fd, data, size, offset);                                         \
  }
NAMED_READ(pread, off_t)
NAMED_READ(pread64, off64_t)

/* --- Threads, semaphores, mappings, waits ------------------------------------------------ */

NAMED_NUMBER(pthread_create, (pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument),
             (thread, attributes, start, argument))
NAMED_NUMBER(pthread_attr_init, (pthread_attr_t* attributes), (attributes))
NAMED_NUMBER(pthread_attr_destroy, (pthread_attr_t* attributes), (attributes))
NAMED_NUMBER(pthread_attr_getschedpolicy, (const pthread_attr_t* attributes, int* policy), (attributes, policy))
NAMED_NUMBER(pthread_attr_getschedparam, (const pthread_attr_t* attributes, struct sched_param* parameters),
             (attributes, parameters))
NAMED_NUMBER(pthread_attr_setinheritsched, (pthread_attr_t* attributes, int inherit), (attributes, inherit))
NAMED_NUMBER(pthread_attr_setschedpolicy, (pthread_attr_t* attributes, int policy), (attributes, policy))
NAMED_NUMBER(pthread_attr_setschedparam, (pthread_attr_t* attributes, const struct sched_param* parameters),
             (attributes, parameters))
NAMED_NUMBER(pthread_attr_setdetachstate, (pthread_attr_t* attributes, int state), (attributes, state))
NAMED_NUMBER(pthread_attr_setguardsize, (pthread_attr_t* attributes, size_t size), (attributes, size))
NAMED_NUMBER(pthread_attr_setstacksize, (pthread_attr_t* attributes, size_t size), (attributes, size))
NAMED_NUMBER(pthread_mutexattr_settype, (pthread_mutexattr_t* attributes, int kind), (attributes, kind))

NAMED(int, sem_init, (sem_t* sem, int shared, unsigned value), (sem, shared, value))
NAMED(int, shm_open, (const char* name, int flags, mode_t mode), (name, flags, mode))
NAMED(pid_t, waitpid, (pid_t pid, int* status, int options), (pid, status, options))
NAMED(int, sigaltstack, (const stack_t* stack, stack_t* previous), (stack, previous))

/* The mode and the value follow only with O_CREAT. */
sem_t* sem_open(const char* name, int flags, ...) {
  REAL(sem_open);
  mode_t mode = 0;
  unsigned value = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    value = va_arg(args, unsigned);
    va_end(args);
  }
  struct fault fault;
  if (take_named("sem_open", &fault) && fault.what != fault_short) {
    failed(&fault);
    return SEM_FAILED;
  }
  return (flags & O_CREAT) ? real_sem_open(name, flags, mode, value) : real_sem_open(name, flags);
}

static void* map(const char* name, void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  struct fault fault;
  if (take_named(name, &fault) && fault.what != fault_short) {
    failed(&fault);
    return MAP_FAILED;
  }
  return (void*)syscall(SYS_mmap, address, length, (long)protection, (long)flags, (long)fd, (long)offset);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return map("mmap", address, length, protection, flags, fd, offset);
}

/* One name for both: a plan names mmap. */
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  return map("mmap", address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length) {
  struct fault fault;
  if (take_named("munmap", &fault) && fault.what != fault_short) return failed(&fault);
  return (int)syscall(SYS_munmap, address, length);
}

/* --- Thread keys --------------------------------------------------------------------- */

static atomic_int keys_beyond;

/* The keys that "beyond" handed out and nobody deleted. */
int velk_fault_keys_beyond(void) { return atomic_load(&keys_beyond); }

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  REAL(pthread_key_create);
  struct fault fault;
  if (take_named("pthread_key_create", &fault)) {
    if (fault.what == fault_beyond) {
      *key = PTHREAD_KEYS_MAX;
      atomic_fetch_add(&keys_beyond, 1);
      return 0;
    }
    if (fault.what != fault_short) return error_number(&fault);
  }
  return real_pthread_key_create(key, destructor);
}

int pthread_key_delete(pthread_key_t key) {
  REAL(pthread_key_delete);
  struct fault fault;
  if (take_named("pthread_key_delete", &fault) && fault.what != fault_short && fault.what != fault_beyond)
    return error_number(&fault);
  if (key == PTHREAD_KEYS_MAX && atomic_load(&keys_beyond) > 0) {
    atomic_fetch_sub(&keys_beyond, 1);
    return 0;
  }
  return real_pthread_key_delete(key);
}

/* --- The heap -------------------------------------------------------------------------- */

/* The C library's allocator itself, under the names it exports for those
   who stand in front of it: no look-up by name, which would allocate. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

/* Counts a heap call when a plan names the heap; 1 when it is to fail.
   A traced run gets a line "N heap" for each. */
static int heap_call_fails(void) {
  if (!atomic_load_explicit(&heap_planned, memory_order_relaxed)) return 0;
  const int saved = errno;
  struct fault fault;
  long number;
  const int fails = take_named_numbered("heap", &fault, &number) && fault.what != fault_short;
  if (number > 0) trace(number, "heap");
  errno = fails ? ENOMEM : saved;
  return fails;
}

void* malloc(size_t size) { return heap_call_fails() ? 0 : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return heap_call_fails() ? 0 : __libc_calloc(count, size); }
/* A failed call leaves the block as it was. */
void* realloc(void* block, size_t size) { return heap_call_fails() ? 0 : __libc_realloc(block, size); }
void* reallocarray(void* block, size_t count, size_t size) {
  if (size != 0 && count > (size_t)-1 / size) {
    errno = ENOMEM;
    return 0;
  }
  return realloc(block, count * size);
}
void* memalign(size_t alignment, size_t size) { return heap_call_fails() ? 0 : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }
void* pvalloc(size_t size) {
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (size + page - 1) / page * page);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  const int saved = errno;
  void* const made = memalign(alignment, size);
  if (!made) {
    errno = saved;
    return ENOMEM;
  }
  *block = made;
  return 0;
}
