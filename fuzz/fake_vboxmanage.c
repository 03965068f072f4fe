/* Stand-in VBoxManage for the VBoxManage-output fuzz target: writes the file
 * named by TQ_FUZZ_VBM_OUTPUT to standard output and exits with 0, whatever
 * the command. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* path = getenv("TQ_FUZZ_VBM_OUTPUT");
  if (!path) return 1;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 1;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    if (write(1, buf, (size_t)n) != n) return 1;
  }
  close(fd);
  return 0;
}
