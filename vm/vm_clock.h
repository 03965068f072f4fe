// The clock every wait of the VM subsystem goes through.
//
// A VM object pauses between retries of a failed hypervisor command, polls
// once a second for the VM's process id after a start and for the VM to go
// offline after a stop, and gives the hypervisor a few seconds after a
// clean-up. Those pauses are taken on a VM_CLOCK, so that a test can run
// the retry and stop paths on a simulated clock in no time, while the
// program and the end-to-end runs take them on the real one:
//
//   vm.set_clock(my_clock);             // before any VM operation
//   vbm_run(args, ..., my_clock);       // the runner's pauses too
//
// Waits on a child process (a command's own deadline) are not pauses: they
// measure a real process and stay on the real clock.
#ifndef TQ_VM_VM_CLOCK_H
#define TQ_VM_VM_CLOCK_H

class VM_CLOCK {
 public:
  virtual ~VM_CLOCK();
  // The time in seconds; only the difference of two readings means anything.
  virtual double now() = 0;
  // Returns after `seconds` have passed on this clock.
  virtual void sleep(double seconds) = 0;
};

// The process's clock: the monotonic clock (a wall-clock step neither ends a
// wait early nor stretches it), and sleeps that last their full time through
// signals. One object for the whole process.
VM_CLOCK& real_vm_clock();

// A time on the VM clock after which a failed hypervisor command or request
// is not tried again (0: no such time). The monitoring loop sets one per
// pass, so that all the retries of a pass, over every command it runs, end
// within a few seconds when the hypervisor is gone; a backend's retries and
// waits on an answer that does not come stop there.
void vm_set_retry_deadline(double deadline);
double vm_retry_deadline();

#endif  // TQ_VM_VM_CLOCK_H
