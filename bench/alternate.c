#define _GNU_SOURCE
/* Times commands taking turns instead of one after another, as hyperfine does: a slow spell of
 * the machine then falls on every command alike, and each command's runs are never back to
 * back. Every command runs in a folder of its own, FOLDER/1, FOLDER/2, ..., which the caller
 * prepares (grelmota's runs leave files there that the next run of the same program meets).
 *
 *   grelmota_alternate RUNS FOLDER 'COMMAND ARGS' 'COMMAND ARGS'...
 *
 * A command is a program's full path and its arguments, split at blanks; standard input and
 * output are /dev/null. After 20 rounds of warm-up it prints each command's median, quartiles
 * and its median over the last command's, in milliseconds. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { kWarmup = 20, kMostArguments = 15 };

static double milliseconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

static int ascending(const void *a, const void *b) {
  const double x = *(const double *)a;
  const double y = *(const double *)b;
  return (x > y) - (x < y);
}

/* One run of `command` in `folder`: its time, or a negative number when it failed. */
static double timeOne(const char *command, const char *folder) {
  char words[1024];
  char *arguments[kMostArguments + 1];
  int count = 0;
  snprintf(words, sizeof words, "%s", command);
  for (char *word = strtok(words, " "); word != NULL && count < kMostArguments;
       word = strtok(NULL, " ")) {
    arguments[count++] = word;
  }
  arguments[count] = NULL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder);
  const double start = milliseconds();
  pid_t child;
  int status = 0;
  const int spawned = posix_spawn(&child, arguments[0], &actions, NULL, arguments, environ);
  if (spawned == 0) waitpid(child, &status, 0);
  const double took = milliseconds() - start;
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s RUNS FOLDER COMMAND...\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[1]);
  const int commands = argc - 3;
  double *times = malloc(sizeof(double) * (size_t)runs * (size_t)commands);
  if (runs < 1 || times == NULL) return 2;
  for (int round = -kWarmup; round < runs; ++round) {
    for (int k = 0; k < commands; ++k) {
      char folder[4096];
      snprintf(folder, sizeof folder, "%s/%d", argv[2], k + 1);
      const double took = timeOne(argv[3 + k], folder);
      if (took < 0) {
        fprintf(stderr, "failed: %s in %s\n", argv[3 + k], folder);
        return 1;
      }
      if (round >= 0) times[k * runs + round] = took;
    }
  }
  double last = 0;
  for (int k = commands - 1; k >= 0; --k) {
    qsort(times + k * runs, (size_t)runs, sizeof(double), ascending);
    if (k == commands - 1) last = times[k * runs + runs / 2];
  }
  for (int k = 0; k < commands; ++k) {
    const double *own = times + k * runs;
    printf("%-50s median %.3f ms, quartiles %.3f and %.3f ms, %.2f x the last\n", argv[3 + k],
           own[runs / 2], own[runs / 4], own[3 * runs / 4], own[runs / 2] / last);
  }
  free(times);
  return 0;
}
