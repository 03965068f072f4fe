// The one way the wrapper starts another program: from an argument vector
// (never through a shell), with standard input on /dev/null, standard output
// and standard error merged into one stream, default signal dispositions and
// an empty signal mask, and no descriptor of ours but the ones handed over.
//
//   SUBPROCESS_OPTIONS o;
//   o.timeout = 60;                         // killed with its group after that
//   SUBPROCESS_RESULT r = subprocess_run({"/usr/bin/qemu-img", "info", disk}, o);
//   if (r.start_error) ...                  // errno: it never ran
//   else if (r.timed_out) ...               // killed at the deadline
//   else if (r.succeeded()) use(r.output);  // stdout and stderr, in order
//
// A program the wrapper supervises for a long time (the VM process) is
// started with subprocess_start instead, which returns its pid at once; the
// caller reaps it. Parent-death binding (PR_SET_PDEATHSIG) belongs to the
// thread that starts the child: a child started on a worker thread would be
// killed when that thread ends, so such children are started on the main
// thread.
#ifndef TQ_SUPPORT_SUBPROCESS_H
#define TQ_SUPPORT_SUBPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

struct SUBPROCESS_OPTIONS {
  // Where standard output and standard error go (both to the same place).
  enum class OUTPUT {
    CAPTURE,  // into SUBPROCESS_RESULT::output (subprocess_run only)
    FILE,     // onto output_fd
    INHERIT,  // ours
  };
  OUTPUT output = OUTPUT::CAPTURE;
  int output_fd = -1;

  // The child's process group: ours, one of its own (the deadline then kills
  // the child's own children too), or a session of its own (a signal to our
  // group or our terminal does not reach it).
  enum class GROUP { SAME, OWN_GROUP, OWN_SESSION };
  GROUP group = GROUP::OWN_GROUP;

  // argv[0] is looked up on PATH; else it is a path.
  bool search_path = false;
  // The whole environment as NAME=value lines; null: ours.
  const std::vector<std::string>* environment = nullptr;
  // Seconds until the child (and its group, when it has one of its own) is
  // killed; 0: no deadline. subprocess_run only.
  double timeout = 0;
  // The kernel kills the child with SIGKILL when the starting thread ends.
  bool kill_with_parent = false;
  // Descriptors the child keeps under the same numbers; every other one
  // above standard error is closed in the child, close-on-exec or not.
  std::vector<int> pass_fds;
};

struct SUBPROCESS_RESULT {
  int start_error = 0;     // errno when the program could not be started
  bool timed_out = false;  // killed at the deadline
  bool exited = false;     // ended by exit: exit_code holds its status
  int exit_code = 0;
  bool signaled = false;  // killed by term_signal
  int term_signal = 0;
  int wait_status = 0;  // as from waitpid, for callers that keep one
  std::string output;   // with OUTPUT::CAPTURE

  bool succeeded() const { return start_error == 0 && !timed_out && exited && exit_code == 0; }
};

// Where a program of this name would be run from: the name itself when it
// holds a slash, else the first executable regular file of that name in a
// PATH directory (an empty entry is the current directory; no PATH:
// /usr/bin:/bin). Empty when there is none.
std::string find_program(const std::string& name);

// Runs argv to its end (or its deadline) and reaps it.
SUBPROCESS_RESULT subprocess_run(const std::vector<std::string>& argv,
                                 const SUBPROCESS_OPTIONS& options);

// Starts argv and returns 0 with pid set, or the errno of the failure (the
// program missing or not executable included). OUTPUT::CAPTURE is not
// available here; the caller waits for pid.
int subprocess_start(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& options,
                     pid_t& pid);

#endif  // TQ_SUPPORT_SUBPROCESS_H
