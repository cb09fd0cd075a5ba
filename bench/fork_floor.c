#define _POSIX_C_SOURCE 200809L
/* The floor of a whole grelmota run whose interpreter runs in its forked children: this
 * process, started once, forks twice, one after the other; each child ends at once, and the
 * process waits for each. Linked statically, as grelmota is. */
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  for (int i = 0; i < 2; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      perror("fork");
      return 1;
    }
    if (child == 0) _exit(0);
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "child failed\n");
      return 1;
    }
  }
  return 0;
}
