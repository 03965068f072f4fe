/* Runs a program and records what it cost: CPU of the program and of the
 * children it reaped (wait4, microsecond resolution), its own peak resident
 * size (VmHWM, sampled while it runs, so the children it starts do not
 * count), its exit and the wall-clock times of its start and end.
 *
 *   tq_bench_meter RESULT_FILE PROGRAM [ARGS...]
 *
 * Exits with the program's status (128+signal when it was killed). The result
 * file gets one line of "key value" pairs. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double wall(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

static long peak_kb(pid_t pid) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* at = strstr(buf, "VmHWM:");
  return at ? strtol(at + 6, NULL, 10) : -1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: tq_bench_meter RESULT_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  double start = wall();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  long hwm = -1;
  int status = 0;
  struct rusage ru;
  for (;;) {
    long k = peak_kb(pid);
    if (k > hwm) hwm = k;
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return 1;
    usleep(100000);
  }
  double end = wall();
  FILE* out = fopen(argv[1], "w");
  if (out) {
    fprintf(out, "pid %d start %.6f end %.6f cpu_s %.6f peak_rss_kb %ld exit %d signal %d\n",
            (int)pid, start, end, seconds(ru.ru_utime) + seconds(ru.ru_stime), hwm,
            WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    fclose(out);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
