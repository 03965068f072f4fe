/*
 * Turns the client's init data into the task and host facts a VM object reads.
 */
#include "vm/vm.h"

#include "floppy/floppyio.h"
#include "initdata/app_init_data.h"

VM::VM() = default;
VM::~VM() = default;

VM_TASK_INFO vm_task_info_from(const APP_INIT_DATA& aid) {
  VM_TASK_INFO t;
  t.slot = aid.slot;
  t.using_sandbox = aid.using_sandbox;
  t.project_dir = aid.project_dir;
  t.host_cpu_features = aid.host_info.p_features;
  t.client_major = aid.major_version;
  t.client_minor = aid.minor_version;
  t.client_release = aid.release;
  t.vm_extensions_disabled = aid.vm_extensions_disabled;
  // client_wants_stop is left empty, which means never, so a caller must set it separately.
  return t;
}
