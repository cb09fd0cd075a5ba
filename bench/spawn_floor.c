#define _POSIX_C_SOURCE 200809L
/* The floor of a whole grelmota run: this process plus two children, as grelmota starts its
 * interpreter twice. Starts /bin/true twice, one after the other, and waits for each. */
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char **environ;

int main(void) {
  char *const args[] = {"true", NULL};
  for (int i = 0; i < 2; ++i) {
    pid_t child;
    int status;
    if (posix_spawn(&child, "/bin/true", NULL, NULL, args, environ) != 0) {
      perror("posix_spawn /bin/true");
      return 1;
    }
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fputs("/bin/true failed\n", stderr);
      return 1;
    }
  }
  return 0;
}
