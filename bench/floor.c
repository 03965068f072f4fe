/* The floor of supervision: the least a supervisor can do to watch a VM
 * through VBoxManage, one machine-readable state query a second, with the
 * output read to its end and the child reaped, and nothing else.
 *
 *   tq_bench_floor VM_NAME PASSES
 *
 *   tq_bench_floor --ticks N
 *
 * Prints one line: "passes N cpu_self_s X cpu_children_s Y wall_s Z". */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

/* `--ticks N`: only N sleeps of 0.1 s, what any loop that must notice a
 * message within 0.1 s costs at the least. */
static int ticks(int n) {
  for (int i = 0; i < n; i++) {
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  struct rusage self;
  getrusage(RUSAGE_SELF, &self);
  printf("ticks %d cpu_self_s %.6f\n", n, seconds(self.ru_utime) + seconds(self.ru_stime));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--ticks") == 0) return ticks(atoi(argv[2]));
  if (argc != 3) {
    fprintf(stderr, "usage: tq_bench_floor VM_NAME PASSES | --ticks N\n");
    return 2;
  }
  char* args[] = {"VBoxManage", "-q", "showvminfo", argv[1], "--machinereadable", NULL};
  int passes = atoi(argv[2]);
  double start = now();
  for (int i = 0; i < passes; i++) {
    double t0 = now();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    if (posix_spawnp(&pid, "VBoxManage", &fa, NULL, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[4096];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    double left = 1.0 - (now() - t0);
    if (left > 0) {
      struct timespec ts = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
      nanosleep(&ts, NULL);
    }
  }
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  printf("passes %d cpu_self_s %.6f cpu_children_s %.6f wall_s %.3f\n", passes,
         seconds(self.ru_utime) + seconds(self.ru_stime),
         seconds(children.ru_utime) + seconds(children.ru_stime), now() - start);
  return 0;
}
