// Runs a fresh copy of this test program that only reports whether it
// inherited a given descriptor, so tests can prove close-on-exec across a
// real exec.
#ifndef TQ_TESTS_SUPPORT_FD_PROBE_H
#define TQ_TESTS_SUPPORT_FD_PROBE_H

// Forks and execs /proc/self/exe with the probe request in its environment.
// Returns 1 when the child saw fd open, 0 when it did not, -1 when the
// child could not be started or ended otherwise.
int fd_inherited_across_exec(int fd);

#endif  // TQ_TESTS_SUPPORT_FD_PROBE_H
