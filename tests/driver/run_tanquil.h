// Runs the tanquil binary as a user would, for the tests of its command line.
#ifndef TQ_TESTS_DRIVER_RUN_TANQUIL_H
#define TQ_TESTS_DRIVER_RUN_TANQUIL_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tq_test {

struct TANQUIL_RESULT {
  int status = -1;     // as from waitpid
  std::string output;  // standard output and error
};

// tanquil ARGS in `dir` with PATH set to `path`; killed after 60 s.
inline TANQUIL_RESULT run_tanquil(const std::vector<std::string>& args, const std::string& dir,
                                  const std::string& path) {
  TANQUIL_RESULT r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    setenv("PATH", path.c_str(), 1);
    alarm(60);
    std::vector<char*> argv = {const_cast<char*>("tanquil")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TQ_TANQUIL_PATH, argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace tq_test

#endif  // TQ_TESTS_DRIVER_RUN_TANQUIL_H
