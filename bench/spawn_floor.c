#define _POSIX_C_SOURCE 200809L
/* The floor of a whole grelmota run: this process plus two children, as grelmota starts its
 * interpreter twice. Starts PROGRAM (default /bin/true) twice, one after the other, and waits
 * for each. Built twice: dynamically linked, starting /bin/true, and fully static, starting the
 * static do-nothing program beside it (static_true.c). */
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  const char *program = argc > 1 ? argv[1] : "/bin/true";
  char *const args[] = {"true", NULL};
  for (int i = 0; i < 2; ++i) {
    pid_t child;
    int status;
    if (posix_spawn(&child, program, NULL, NULL, args, environ) != 0) {
      perror(program);
      return 1;
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed\n", program);
      return 1;
    }
  }
  return 0;
}
