// The probe side runs before main(): when the environment asks for it, the
// process checks one descriptor and exits without starting any test.
#include "fd_probe.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kProbeVar[] = "TQ_FD_PROBE";
const int kSeenOpen = 41;
const int kSeenClosed = 42;

struct ProbeAtStartup {
  ProbeAtStartup() {
    const char* v = getenv(kProbeVar);
    if (!v) return;
    int fd = atoi(v);
    _exit(fcntl(fd, F_GETFD) == -1 ? kSeenClosed : kSeenOpen);
  }
} probe_at_startup;

}  // namespace

int fd_inherited_across_exec(int fd) {
  std::string var = std::string(kProbeVar) + "=" + std::to_string(fd);
  char* envp[] = {&var[0], nullptr};
  char arg0[] = "fd_probe";
  char* argv[] = {arg0, nullptr};
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kSeenOpen) return 1;
  if (WEXITSTATUS(status) == kSeenClosed) return 0;
  return -1;
}
