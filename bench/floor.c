/* The floor of supervision: the least a supervisor can do to watch a VM
 * through VBoxManage, one machine-readable state query a second, with the
 * output read to its end and the child reaped, and nothing else.
 *
 *   tq_bench_floor [--mailbox] VM_NAME PASSES
 *
 *   tq_bench_floor --ticks N
 *
 * With --mailbox it is the fair floor of a supervisor that must also act on
 * a client's message within 0.1 s: between the queries it wakes ten times a
 * second on a fixed grid to read an 8-byte word of shared memory (the
 * client's mailbox gives no wake-up), in the same single thread.
 *
 * Prints one line: "passes N cpu_self_s X cpu_children_s Y wall_s Z". */
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

/* Sleeps until `until` (monotonic), reading the mailbox every 0.1 s on the
 * way when there is one. */
static volatile uint64_t* mailbox;
static uint64_t seen;

static void sleep_until(double until) {
  for (;;) {
    double t = now();
    if (t >= until) return;
    double step = until - t;
    if (mailbox && step > 0.1) step = 0.1;
    struct timespec ts = {(time_t)step, (long)((step - (double)(time_t)step) * 1e9)};
    nanosleep(&ts, NULL);
    if (mailbox) seen += *mailbox;
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--ticks") == 0) return ticks(atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "--mailbox") == 0) {
    void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 1;
    mailbox = page;
    argv++;
    argc--;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: tq_bench_floor [--mailbox] VM_NAME PASSES | --ticks N\n");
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
    sleep_until(t0 + 1.0);
  }
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  printf("passes %d cpu_self_s %.6f cpu_children_s %.6f wall_s %.3f mailbox %llu\n", passes,
         seconds(self.ru_utime) + seconds(self.ru_stime),
         seconds(children.ru_utime) + seconds(children.ru_stime), now() - start,
         (unsigned long long)seen);
  return 0;
}
