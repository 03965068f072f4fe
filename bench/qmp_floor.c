/* The floor of supervision for a QEMU VM: one QMP query-status a second over
 * the monitor's socket, the reply read to its end, and nothing else.
 *
 *   tq_bench_qmp_floor [--mailbox] SOCKET PASSES
 *
 * With --mailbox it also wakes ten times a second between the queries to
 * read an 8-byte word of shared memory, as a supervisor that must act on a
 * client's message within 0.1 s has to: the fair floor.
 *
 * Prints one line: "passes N cpu_self_s X wall_s Z". */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

/* Reads until a whole line holding `want` has come; 0 on success. */
static int read_reply(int fd, const char* want) {
  char buf[8192];
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n <= 0) return -1;
    len += (size_t)n;
    buf[len] = 0;
    char* line = buf;
    char* nl;
    while ((nl = strchr(line, '\n'))) {
      *nl = 0;
      if (strstr(line, want)) return 0;
      line = nl + 1;
    }
    len = strlen(line);
    memmove(buf, line, len + 1);
    if (len == sizeof buf - 1) len = 0;
  }
}

static int say(int fd, const char* text) {
  size_t n = strlen(text);
  return write(fd, text, n) == (ssize_t)n ? 0 : -1;
}

static volatile uint64_t* mailbox;
static uint64_t seen;

/* Sleeps until `until` (monotonic), reading the mailbox every 0.1 s on the
 * way when there is one. */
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
  if (argc == 4 && strcmp(argv[1], "--mailbox") == 0) {
    void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 1;
    mailbox = page;
    argv++;
    argc--;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: tq_bench_qmp_floor [--mailbox] SOCKET PASSES\n");
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  if (read_reply(fd, "\"QMP\"") || say(fd, "{\"execute\":\"qmp_capabilities\"}\n") ||
      read_reply(fd, "\"return\"")) {
    return 1;
  }
  int passes = atoi(argv[2]);
  double start = now();
  for (int i = 0; i < passes; i++) {
    double t0 = now();
    if (say(fd, "{\"execute\":\"query-status\"}\n") || read_reply(fd, "\"return\"")) return 1;
    sleep_until(t0 + 1.0);
  }
  struct rusage self;
  getrusage(RUSAGE_SELF, &self);
  printf("passes %d cpu_self_s %.6f wall_s %.3f mailbox %llu\n", passes,
         seconds(self.ru_utime) + seconds(self.ru_stime), now() - start, (unsigned long long)seen);
  return 0;
}
