// Entry point of tanquil (first version: log set-up and the start line).
#include <fcntl.h>
#include <unistd.h>

#include "driver/cmdline.h"
#include "support/wrapper_log.h"

namespace {

// Appends standard error to the slot's stderr.txt, which the client returns
// with the result. The opened descriptor is close-on-exec; only its duplicate
// on 2 survives.
void redirect_stderr() {
  int fd = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (fd == STDERR_FILENO) {
    fcntl(fd, F_SETFD, 0);  // it is standard error itself now
  } else {
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  redirect_stderr();
  WRAPPER_SETTINGS settings;
  parse_command_line(argc, argv, settings);
  wrapper_log("tanquil (%d.%d.%d): starting", TANQUIL_MAJOR_VERSION, TANQUIL_MINOR_VERSION,
              TANQUIL_RELEASE);
  return 0;
}
