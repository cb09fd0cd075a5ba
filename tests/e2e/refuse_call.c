/* refuse-call: runs a program under a seccomp filter that refuses chosen system calls with a
 * given errno, as container runtimes and service managers do. The filter is inherited by
 * every child and every program that the child starts.
 *
 *   refuse-call ERRNO RULE... -- PROGRAM [ARGUMENT...]
 *
 * ERRNO is a name (EPERM, ENOSYS, ...) or a number; KILL instead ends the whole process at the
 * call as SIGKILL would, no handler of its own running (its status names SIGSYS). A RULE is a
 * call and optionally one test of one of its arguments (numbered from 0):
 *   CALL            every call of it is refused
 *   CALL,N=VALUE    only when argument N equals VALUE
 *   CALL,N&MASK     only when argument N has every bit of MASK set
 * CALL is a name of the table below or a number; VALUE and MASK are numbers (0x.., 0..) or one
 * of the names O_TMPFILE, TIOCSTI, SEEK_DATA, SEEK_HOLE, AT_EMPTY_PATH. Only the low 32 bits of
 * an argument are looked at. Calls of another architecture than the launcher's own are
 * refused with ENOSYS, so that no other entry reaches a refused call. Exit status 125 when the
 * launcher cannot set up, 127 when the program cannot start. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#else
#error "refuse-call knows the architecture value of x86-64 and AArch64 only"
#endif

struct named {
  const char* name;
  long value;
};

#define CALL(name) \
  { #name, SYS_##name }
static const struct named calls[] = {
#ifdef SYS_open
    CALL(open),
#endif
    CALL(openat),    CALL(openat2),     CALL(linkat),     CALL(renameat),        CALL(renameat2),
    CALL(unlinkat),  CALL(lseek),       CALL(getdents64), CALL(flock),           CALL(fchmod),
    CALL(fchown),    CALL(close_range), CALL(ioctl),      CALL(copy_file_range), CALL(sendfile),
    CALL(fallocate), CALL(ftruncate),   CALL(fcntl),      CALL(statx),           CALL(newfstatat),
    CALL(sched_getaffinity), CALL(sched_setaffinity), CALL(statfs),
#ifdef SYS_link
    CALL(link),
#endif
#ifdef SYS_rename
    CALL(rename),
#endif
};

#define ERROR(name) \
  { #name, name }
static const struct named errors[] = {
    ERROR(EPERM),  ERROR(ENOSYS),    ERROR(EACCES),  ERROR(EINVAL), ERROR(EOPNOTSUPP),
    ERROR(EXDEV),  ERROR(EISDIR),    ERROR(EIO),     ERROR(ENOENT), ERROR(EBADF),
    ERROR(ENOTTY), ERROR(EOVERFLOW), ERROR(ENOTSUP),
};

static const struct named values[] = {
    {"O_TMPFILE", O_TMPFILE},
    {"TIOCSTI", TIOCSTI},
    {"SEEK_DATA", SEEK_DATA},
    {"SEEK_HOLE", SEEK_HOLE},
    {"AT_EMPTY_PATH", AT_EMPTY_PATH},
};

static int lookup(const struct named* table, size_t count, const char* text, long* value) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(table[i].name, text) == 0) {
      *value = table[i].value;
      return 1;
    }
  }
  char* end = NULL;
  errno = 0;
  *value = strtol(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

#define COUNT(table) (sizeof(table) / sizeof(table[0]))
#define MAX_RULES 16
/* Per rule at most 6 instructions; 6 for the start and 3 for the end. */
#define MAX_PROGRAM (6 + 6 * MAX_RULES + 3)

static struct sock_filter program[MAX_PROGRAM];
static unsigned short length;

static void emit(struct sock_filter instruction) {
  program[length++] = instruction;
}

/* Jumps are relative and forward only: each rule is its own block that either refuses or
 * falls through to the next rule, with the call's number in the accumulator again. */
static int add_rule(const char* text, unsigned refusal) {
  char call_name[64];
  const char* comma = strchr(text, ',');
  size_t call_length = comma ? (size_t)(comma - text) : strlen(text);
  if (call_length >= sizeof call_name) return 0;
  memcpy(call_name, text, call_length);
  call_name[call_length] = '\0';
  long call;
  if (!lookup(calls, COUNT(calls), call_name, &call)) return 0;

  if (comma == NULL) {
    emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, 1));
    emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, refusal));
    return 1;
  }
  char* rest = NULL;
  const long argument = strtol(comma + 1, &rest, 10);
  if (argument < 0 || argument > 5 || (*rest != '=' && *rest != '&')) return 0;
  const int masked = *rest == '&';
  long operand;
  if (!lookup(values, COUNT(values), rest + 1, &operand)) return 0;
  const unsigned at = (unsigned)offsetof(struct seccomp_data, args[argument]);
  /* Not this call: past the argument's test and the refusal to the next rule. */
  emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, masked ? 5 : 4));
  emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at));
  if (masked) emit((struct sock_filter)BPF_STMT(BPF_ALU | BPF_AND | BPF_K, (unsigned)operand));
  /* The argument does not match: past the refusal, to the number loaded again. */
  emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)operand, 0, 1));
  emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, refusal));
  emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                    (unsigned)offsetof(struct seccomp_data, nr)));
  return 1;
}

static int usage(void) {
  fputs("usage: refuse-call ERRNO RULE... -- PROGRAM [ARGUMENT...]\n", stderr);
  return 125;
}

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  long error = 0;
  unsigned refusal = SECCOMP_RET_KILL_PROCESS;
  if (strcmp(argv[1], "KILL") != 0) {
    if (!lookup(errors, COUNT(errors), argv[1], &error) || error <= 0 || error > 4095) {
      return usage();
    }
    refusal = SECCOMP_RET_ERRNO | (unsigned)error;
  }

  emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                    (unsigned)offsetof(struct seccomp_data, arch)));
  emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0));
  emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  emit((struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                    (unsigned)offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
  /* The x32 calls share the architecture value and carry this bit in their number. */
  emit((struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
#endif
  int at = 2;
  for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
    if (at - 2 >= MAX_RULES || !add_rule(argv[at], refusal)) {
      fprintf(stderr, "refuse-call: cannot read the rule %s\n", argv[at]);
      return 125;
    }
  }
  if (at == 2 || at + 1 >= argc) return usage();
  emit((struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  const struct sock_fprog filter = {length, program};
  /* Without privilege a filter may only be installed once no exec can gain any. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    perror("refuse-call: seccomp");
    return 125;
  }
  execv(argv[at + 1], argv + at + 1);
  perror("refuse-call: exec");
  return 127;
}
