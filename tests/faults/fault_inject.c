/* An LD_PRELOAD library that makes chosen file operations of one program fail.
 *
 * GRELMOTA_FAULT holds one or more faults separated by ';', each a list of key=value pairs
 * separated by ',':
 *   op=open|read|write|close|unlink|fstat|ftruncate|fcntl
 *   file=NAME     the base name the operation concerns; "PREFIX*" matches every name that
 *                 begins with PREFIX. Descriptors opened for a matching name are followed
 *                 until they are closed, so read/write/close/fstat/ftruncate/fcntl count
 *                 the calls on that file.
 *   nth=N         the N-th call (from 1) of op on that file meets the fault (default 1)
 *   mode=once     only that call fails (default)
 *   mode=from     that call and every later one fail
 *   mode=short    that read or write transfers only keep=K bytes (default half the count)
 *                 and returns the short count; nothing fails
 *   mode=block    that call waits, as a call that blocks does, until a signal interrupts it,
 *                 and then fails with EINTR; a handler installed with SA_RESTART makes it
 *                 wait on, as the kernel restarts a blocking call then
 *   mode=block-from  that call and every later one block so
 *   errno=NAME    the error of a failing call (EIO, ENOSPC, ... or a number; default EIO)
 * read counts read, pread and the source side of copy_file_range; write counts write,
 * pwrite and the destination side of copy_file_range. A failing close still releases the
 * descriptor, as Linux does.
 *
 * GRELMOTA_FAULT_PROGRAM: the base name of the one executable the faults apply to (default
 * "grelmota"), or the name a process gives itself (prctl PR_SET_NAME); in every other process
 * the library only passes calls on.
 * GRELMOTA_FAULT_LOG: a file to which the library appends "active" when it applies to the
 * process, "hit OP FILE N" for every call it made fail or cut short, and "bad TEXT" for a
 * fault it cannot read. The library never writes to the standard handles. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum op { OP_OPEN, OP_READ, OP_WRITE, OP_CLOSE, OP_UNLINK, OP_FSTAT, OP_FTRUNCATE, OP_FCNTL };
static const char *const op_names[] = {"open",   "read",  "write",     "close",
                                       "unlink", "fstat", "ftruncate", "fcntl"};
enum mode { MODE_ONCE, MODE_FROM, MODE_SHORT, MODE_BLOCK, MODE_BLOCK_FROM };

#define MAX_FAULTS 8
#define MAX_FDS 4096

struct fault {
  enum op op;
  char file[256];
  long nth;
  enum mode mode;
  int error;
  long keep; /* -1: half the count */
  long calls;
  unsigned char tracked[MAX_FDS];
};

static struct fault faults[MAX_FAULTS];
static int fault_count;
static bool active;
static bool initialised;
static char log_path[4096];

/* ---- logging through raw system calls, so that it meets no fault and no interposer ---- */

static void log_line(const char *text) {
  if (log_path[0] == '\0') return;
  const int saved = errno;
  const long fd = syscall(SYS_openat, AT_FDCWD, log_path,
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[600];
    const int length = snprintf(line, sizeof line, "%s\n", text);
    if (length > 0) syscall(SYS_write, fd, line, (size_t)length);
    syscall(SYS_close, fd);
  }
  errno = saved;
}

/* ---- configuration ---- */

static const struct {
  const char *name;
  int value;
} errno_names[] = {
    {"EIO", EIO},         {"ENOSPC", ENOSPC},   {"EDQUOT", EDQUOT},           {"EACCES", EACCES},
    {"EPERM", EPERM},     {"EISDIR", EISDIR},   {"EROFS", EROFS},             {"ETXTBSY", ETXTBSY},
    {"EMFILE", EMFILE},   {"ENFILE", ENFILE},   {"ENOENT", ENOENT},           {"ENOTDIR", ENOTDIR},
    {"ENXIO", ENXIO},     {"ENODEV", ENODEV},   {"ENOMEDIUM", ENOMEDIUM},     {"EMEDIUMTYPE", EMEDIUMTYPE},
    {"ENOMEM", ENOMEM},   {"EINTR", EINTR},     {"EAGAIN", EAGAIN},           {"EBADF", EBADF},
    {"EINVAL", EINVAL},   {"ELOOP", ELOOP},     {"ENAMETOOLONG", ENAMETOOLONG}, {"EFBIG", EFBIG},
    {"EBUSY", EBUSY},     {"ESTALE", ESTALE},   {"EOVERFLOW", EOVERFLOW},     {"EOPNOTSUPP", EOPNOTSUPP},
};

static bool parse_errno(const char *text, int *out) {
  for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i) {
    if (strcmp(text, errno_names[i].name) == 0) {
      *out = errno_names[i].value;
      return true;
    }
  }
  char *end = NULL;
  const long number = strtol(text, &end, 10);
  if (end == text || *end != '\0' || number <= 0) return false;
  *out = (int)number;
  return true;
}

/* Parses "key=value,key=value" into *f; false on anything it does not understand. */
static bool parse_fault(char *text, struct fault *f) {
  memset(f, 0, sizeof *f);
  f->nth = 1;
  f->error = EIO;
  f->keep = -1;
  bool have_op = false;
  for (char *save = NULL, *pair = strtok_r(text, ",", &save); pair != NULL;
       pair = strtok_r(NULL, ",", &save)) {
    char *value = strchr(pair, '=');
    if (value == NULL) return false;
    *value++ = '\0';
    if (strcmp(pair, "op") == 0) {
      bool found = false;
      for (size_t i = 0; i < sizeof op_names / sizeof op_names[0]; ++i) {
        if (strcmp(value, op_names[i]) == 0) {
          f->op = (enum op)i;
          found = true;
        }
      }
      if (strcmp(value, "pread") == 0 || strcmp(value, "openat") == 0) {
        f->op = value[0] == 'p' ? OP_READ : OP_OPEN;
        found = true;
      }
      if (!found) return false;
      have_op = true;
    } else if (strcmp(pair, "file") == 0) {
      if (strlen(value) >= sizeof f->file) return false;
      strcpy(f->file, value);
    } else if (strcmp(pair, "nth") == 0) {
      f->nth = strtol(value, NULL, 10);
      if (f->nth < 1) return false;
    } else if (strcmp(pair, "mode") == 0) {
      if (strcmp(value, "once") == 0) f->mode = MODE_ONCE;
      else if (strcmp(value, "from") == 0) f->mode = MODE_FROM;
      else if (strcmp(value, "short") == 0) f->mode = MODE_SHORT;
      else if (strcmp(value, "block") == 0) f->mode = MODE_BLOCK;
      else if (strcmp(value, "block-from") == 0) f->mode = MODE_BLOCK_FROM;
      else return false;
    } else if (strcmp(pair, "errno") == 0) {
      if (!parse_errno(value, &f->error)) return false;
    } else if (strcmp(pair, "keep") == 0) {
      f->keep = strtol(value, NULL, 10);
      if (f->keep < 0) return false;
    } else {
      return false;
    }
  }
  return have_op && f->file[0] != '\0';
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* Takes the faults up, with every count at 0, when `name` is the program they apply to; in any
 * other process the library only passes calls on. */
static void take_faults_as(const char *name) {
  active = false;
  fault_count = 0;
  const char *program = getenv("GRELMOTA_FAULT_PROGRAM");
  if (program == NULL || program[0] == '\0') program = "grelmota";
  if (strcmp(name, program) != 0) return;

  const char *fault_text = getenv("GRELMOTA_FAULT");
  if (fault_text == NULL) fault_text = "";
  char copy[4096];
  if (strlen(fault_text) >= sizeof copy) {
    log_line("bad fault text too long");
    return;
  }
  strcpy(copy, fault_text);
  for (char *save = NULL, *item = strtok_r(copy, ";", &save); item != NULL;
       item = strtok_r(NULL, ";", &save)) {
    char text[600];
    snprintf(text, sizeof text, "bad %s", item);
    if (fault_count == MAX_FAULTS || !parse_fault(item, &faults[fault_count])) {
      log_line(text);
      return;
    }
    ++fault_count;
  }
  active = true;
  log_line("active");
}

static void initialise(void) {
  if (initialised) return;
  initialised = true;
  const char *log = getenv("GRELMOTA_FAULT_LOG");
  if (log != NULL && strlen(log) < sizeof log_path) strcpy(log_path, log);
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return;
  exe[length] = '\0';
  take_faults_as(base_name(exe));
}

__attribute__((constructor)) static void at_load(void) { initialise(); }

/* ---- matching ---- */

static bool name_matches(const struct fault *f, const char *path) {
  if (path == NULL) return false;
  const char *name = base_name(path);
  const size_t length = strlen(f->file);
  if (length > 0 && f->file[length - 1] == '*') return strncmp(name, f->file, length - 1) == 0;
  return strcmp(name, f->file) == 0;
}

static bool fd_matches(const struct fault *f, int fd) {
  return fd >= 0 && fd < MAX_FDS && f->tracked[fd];
}

/* Counts the call for every fault it concerns; returns the fault it meets, if any. */
static struct fault *meet(enum op op, int fd, const char *path) {
  initialise();
  if (!active) return NULL;
  struct fault *met = NULL;
  for (int i = 0; i < fault_count; ++i) {
    struct fault *f = &faults[i];
    if (f->op != op) continue;
    const bool concerns = (op == OP_OPEN || op == OP_UNLINK) ? name_matches(f, path)
                                                             : fd_matches(f, fd);
    if (!concerns) continue;
    ++f->calls;
    const bool from = f->mode == MODE_FROM || f->mode == MODE_BLOCK_FROM;
    const bool hit = from ? f->calls >= f->nth : f->calls == f->nth;
    if (hit && met == NULL) {
      met = f;
      char text[400];
      snprintf(text, sizeof text, "hit %s %s %ld", op_names[op], f->file, f->calls);
      log_line(text);
    }
  }
  return met;
}

static void track_open(const char *path, int fd) {
  if (!active || fd < 0 || fd >= MAX_FDS) return;
  for (int i = 0; i < fault_count; ++i) {
    faults[i].tracked[fd] = name_matches(&faults[i], path);
  }
}

static void untrack(int fd) {
  if (!active || fd < 0 || fd >= MAX_FDS) return;
  for (int i = 0; i < fault_count; ++i) faults[i].tracked[fd] = 0;
}

static size_t short_count(const struct fault *f, size_t count) {
  if (f->keep >= 0) return (size_t)f->keep < count ? (size_t)f->keep : count;
  return count / 2;
}

/* The failure of a call that meets its fault. A blocking call is a read of a pipe that never
 * gets a byte, so that the kernel itself decides, by the handler's SA_RESTART, whether a
 * signal ends the wait. */
static int fail_with(const struct fault *f) {
  if (f->mode != MODE_BLOCK && f->mode != MODE_BLOCK_FROM) {
    errno = f->error;
    return -1;
  }
  int ends[2];
  if (syscall(SYS_pipe2, ends, O_CLOEXEC) == 0) {
    char byte;
    syscall(SYS_read, ends[0], &byte, 1);
    syscall(SYS_close, ends[0]);
    syscall(SYS_close, ends[1]);
  }
  errno = EINTR;
  return -1;
}

#define REAL(name, type) \
  static type real_##name; \
  if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

/* ---- open ---- */

static int open_common(int dirfd, const char *path, int flags, mode_t mode, bool at) {
  typedef int (*open_fn)(const char *, int, ...);
  typedef int (*openat_fn)(int, const char *, int, ...);
  REAL(open, open_fn);
  REAL(openat, openat_fn);
  const struct fault *f = meet(OP_OPEN, -1, path);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  const int fd = at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
  if (fd >= 0) track_open(path, fd);
  return fd;
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int)
                                                                      : 0;
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_common(AT_FDCWD, path, flags, mode, false);
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_common(AT_FDCWD, path, flags, mode, false);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_common(dirfd, path, flags, mode, true);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_common(dirfd, path, flags, mode, true);
}

int creat(const char *path, mode_t mode) {
  return open_common(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, false);
}

/* ---- read ---- */

ssize_t read(int fd, void *buffer, size_t count) {
  typedef ssize_t (*fn)(int, void *, size_t);
  REAL(read, fn);
  const struct fault *f = meet(OP_READ, fd, NULL);
  if (f != NULL && f->mode == MODE_SHORT) return real_read(fd, buffer, short_count(f, count));
  if (f != NULL) {
    return fail_with(f);
  }
  return real_read(fd, buffer, count);
}

static ssize_t pread_common(int fd, void *buffer, size_t count, off_t offset) {
  typedef ssize_t (*fn)(int, void *, size_t, off_t);
  REAL(pread, fn);
  const struct fault *f = meet(OP_READ, fd, NULL);
  if (f != NULL && f->mode == MODE_SHORT)
    return real_pread(fd, buffer, short_count(f, count), offset);
  if (f != NULL) {
    return fail_with(f);
  }
  return real_pread(fd, buffer, count, offset);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
  return pread_common(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset) {
  return pread_common(fd, buffer, count, offset);
}

/* ---- write ---- */

ssize_t write(int fd, const void *buffer, size_t count) {
  typedef ssize_t (*fn)(int, const void *, size_t);
  REAL(write, fn);
  const struct fault *f = meet(OP_WRITE, fd, NULL);
  if (f != NULL && f->mode == MODE_SHORT) {
    const size_t kept = short_count(f, count);
    return kept == 0 ? 0 : real_write(fd, buffer, kept);
  }
  if (f != NULL) {
    return fail_with(f);
  }
  return real_write(fd, buffer, count);
}

static ssize_t pwrite_common(int fd, const void *buffer, size_t count, off_t offset) {
  typedef ssize_t (*fn)(int, const void *, size_t, off_t);
  REAL(pwrite, fn);
  const struct fault *f = meet(OP_WRITE, fd, NULL);
  if (f != NULL && f->mode == MODE_SHORT) {
    const size_t kept = short_count(f, count);
    return kept == 0 ? 0 : real_pwrite(fd, buffer, kept, offset);
  }
  if (f != NULL) {
    return fail_with(f);
  }
  return real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset) {
  return pwrite_common(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset) {
  return pwrite_common(fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, off_t *in_offset, int out, off_t *out_offset, size_t count,
                        unsigned int flags) {
  typedef ssize_t (*fn)(int, off_t *, int, off_t *, size_t, unsigned int);
  REAL(copy_file_range, fn);
  const struct fault *f = meet(OP_READ, in, NULL);
  const struct fault *g = meet(OP_WRITE, out, NULL);
  if (f == NULL) f = g;
  if (f != NULL && f->mode == MODE_SHORT) {
    const size_t kept = short_count(f, count);
    return kept == 0 ? 0 : real_copy_file_range(in, in_offset, out, out_offset, kept, flags);
  }
  if (f != NULL) {
    return fail_with(f);
  }
  return real_copy_file_range(in, in_offset, out, out_offset, count, flags);
}

/* ---- close, unlink ---- */

int close(int fd) {
  typedef int (*fn)(int);
  REAL(close, fn);
  const struct fault *f = meet(OP_CLOSE, fd, NULL);
  untrack(fd);
  const int result = real_close(fd);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return result;
}

int unlink(const char *path) {
  typedef int (*fn)(const char *);
  REAL(unlink, fn);
  const struct fault *f = meet(OP_UNLINK, -1, path);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  typedef int (*fn)(int, const char *, int);
  REAL(unlinkat, fn);
  const struct fault *f = meet(OP_UNLINK, -1, path);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_unlinkat(dirfd, path, flags);
}

/* ---- the process's name ---- */

/* A process that gives itself a name (prctl PR_SET_NAME) is taken for the program of that name
 * from then on, with counts of its own: grelmota's forked child that runs the interpreter's
 * code names itself grelmota-command, as a start of that program would. */
int prctl(int option, ...) {
  typedef int (*fn)(int, ...);
  REAL(prctl, fn);
  va_list args;
  va_start(args, option);
  const unsigned long second = va_arg(args, unsigned long);
  const unsigned long third = va_arg(args, unsigned long);
  const unsigned long fourth = va_arg(args, unsigned long);
  const unsigned long fifth = va_arg(args, unsigned long);
  va_end(args);
  const int result = real_prctl(option, second, third, fourth, fifth);
  if (result == 0 && option == PR_SET_NAME) {
    initialise();
    take_faults_as((const char *)second);
  }
  return result;
}

/* ---- fstat, ftruncate, fcntl ---- */

int fstat(int fd, struct stat *status) {
  typedef int (*fn)(int, struct stat *);
  REAL(fstat, fn);
  const struct fault *f = meet(OP_FSTAT, fd, NULL);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_fstat(fd, status);
}

int fstat64(int fd, struct stat64 *status) {
  typedef int (*fn)(int, struct stat64 *);
  REAL(fstat64, fn);
  const struct fault *f = meet(OP_FSTAT, fd, NULL);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_fstat64(fd, status);
}

static int ftruncate_common(int fd, off_t length) {
  typedef int (*fn)(int, off_t);
  REAL(ftruncate, fn);
  const struct fault *f = meet(OP_FTRUNCATE, fd, NULL);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_ftruncate(fd, length);
}

int ftruncate(int fd, off_t length) { return ftruncate_common(fd, length); }
int ftruncate64(int fd, off_t length) { return ftruncate_common(fd, length); }

static int fcntl_common(int fd, int command, void *argument) {
  typedef int (*fn)(int, int, ...);
  REAL(fcntl, fn);
  const struct fault *f = meet(OP_FCNTL, fd, NULL);
  if (f != NULL && f->mode != MODE_SHORT) {
    return fail_with(f);
  }
  return real_fcntl(fd, command, argument);
}

/* Every fcntl argument is an int or a pointer; both travel in one register. */
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return fcntl_common(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *argument = va_arg(args, void *);
  va_end(args);
  return fcntl_common(fd, command, argument);
}
