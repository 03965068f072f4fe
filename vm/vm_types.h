// The neutral words of the VM subsystem: the states a VM is in, the reasons a
// start fails, and the result codes the driver branches on. Each backend
// translates its hypervisor's own states, log texts and result codes into
// these at its edge, so that the driver never reads a hypervisor's words.
#ifndef TQ_VM_VM_TYPES_H
#define TQ_VM_VM_TYPES_H

// What a poll found the VM doing. Every state but OFF, SAVED, CRASHED and
// ABORTED counts as online; UNKNOWN (a state the backend cannot place) is
// taken to be running, since ending the task as if the guest had shut down
// would leave a running VM behind.
enum class VM_STATE {
  OFF,
  STARTING,
  RUNNING,
  PAUSED,
  SAVING,
  RESTORING,
  SAVED,
  CRASHED,  // the guest or the hypervisor failed; the VM process may live on
  ABORTED,  // the VM process ended without a proper power-off
  UNKNOWN,
};

// The neutral word for a state, for backends whose hypervisor has no name of
// its own for it in the log lines.
inline const char* vm_state_name(VM_STATE s) {
  switch (s) {
    case VM_STATE::OFF:
      return "poweroff";
    case VM_STATE::STARTING:
      return "starting";
    case VM_STATE::RUNNING:
      return "running";
    case VM_STATE::PAUSED:
      return "paused";
    case VM_STATE::SAVING:
      return "saving";
    case VM_STATE::RESTORING:
      return "restoring";
    case VM_STATE::SAVED:
      return "saved";
    case VM_STATE::CRASHED:
      return "crashed";
    case VM_STATE::ABORTED:
      return "aborted";
    case VM_STATE::UNKNOWN:
      break;
  }
  return "unknown";
}

// Why a start failed, as far as the backend can tell from the hypervisor.
enum class START_FAILURE {
  NONE,
  HWACCEL_DISABLED,     // hardware acceleration exists but is switched off
  HWACCEL_IN_USE,       // another hypervisor holds it
  HWACCEL_UNSUPPORTED,  // the processor has none, yet the VM requires it
  HOST_OUT_OF_MEMORY,
  HOST_PORT_IN_USE,  // a forwarded host port was taken
  POWER_UP,          // the VM did not power up, for no reason named above
};

// The VM subsystem's own results (beside the ERR_ codes of
// support/error_numbers.h).
//
// This attempt failed in a way that a later run of the task may cure (the
// driver then exits temporarily).
inline constexpr int ERR_RECOVERABLE = -1000;
// run could not tell whether the VM is registered (the hypervisor did not
// give a clear answer): nothing was created or removed.
inline constexpr int ERR_VM_REGISTRATION_UNKNOWN = -1002;
// A VM of this task's name is registered from another task's folder; it was
// left alone.
inline constexpr int ERR_VM_NOT_OURS = -1003;
// Another session holds the VM: the operation may succeed later.
inline constexpr int ERR_VM_SESSION_LOCKED = -1004;
// The hypervisor's service went away in the middle of an operation whose
// result cannot be trusted afterwards.
inline constexpr int ERR_VM_HYPERVISOR_LOST = -1005;
// run with register_only: the VM is registered (created when it had to be)
// and, as asked, not started.
inline constexpr int ERR_VM_REGISTERED_ONLY = -1006;
// The hypervisor's service could not be reached at all: nothing was done.
inline constexpr int ERR_VM_HYPERVISOR_UNREACHABLE = -1007;

#endif  // TQ_VM_VM_TYPES_H
