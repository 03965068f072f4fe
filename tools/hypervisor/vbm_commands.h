// The subcommands of the VBoxManage stand-in. Each takes the call context
// and the arguments after the subcommand's name, prints its output, and
// returns the exit status or throws CommandExit after printing an error.
#ifndef TQ_TOOLS_HYPERVISOR_VBM_COMMANDS_H
#define TQ_TOOLS_HYPERVISOR_VBM_COMMANDS_H

#include <string>
#include <vector>

#include "tools/hypervisor/sim_config.h"
#include "tools/hypervisor/sim_state.h"

namespace tqsim {

struct Ctx {
  SimPaths paths;
  SimConfig conf;
  const FaultRule* fault = nullptr;  // a fault that changes how the command behaves
  std::string sub;                   // the subcommand
  double start = 0;                  // when the call started
  std::vector<std::string> argv;     // every argument, as received
};

using Args = std::vector<std::string>;

// Loads the registry and the machine given by name or UUID; a VM process
// that died is noticed here. Fails with VBOX_E_OBJECT_NOT_FOUND. Call with
// the lock held.
Machine open_vm(Ctx& c, Registry& reg, const std::string& name_or_uuid);
// Commands that change the settings need the write lock, which a VM process
// holds: fails with VBOX_E_INVALID_OBJECT_STATE while one exists.
void need_write_lock(const Machine& m);
// Registers the scenario's foreign VMs (foreign_vm), once each, and removes
// the twins whose run has ended (register_twin).
void make_foreign_vms(Ctx& c);
// A twin run of the same task in another slot registers its VM called name
// from FOLDER/name/name.vbox (arg "FOLDER [SECONDS]"), unless a VM of that
// name is registered already; after SECONDS its run ends and its VM and
// files go, as that run's clean-up would remove them.
void register_twin(Ctx& c, const std::string& name, const std::string& arg);
// Blocks for secs seconds (or until the caller goes away), with a call log
// line of exit -1 written first, then fails with E_FAIL.
[[noreturn]] void hang_call(const Ctx& c, double secs);
// The VirtualBox display name of a guest OS type id, or "" when unknown.
std::string ostype_description(const std::string& id);

int cmd_list(Ctx& c, const Args& a);
int cmd_createvm(Ctx& c, const Args& a);
int cmd_registervm(Ctx& c, const Args& a);
int cmd_unregistervm(Ctx& c, const Args& a);
int cmd_modifyvm(Ctx& c, const Args& a);
int cmd_storagectl(Ctx& c, const Args& a);
int cmd_storageattach(Ctx& c, const Args& a);
int cmd_closemedium(Ctx& c, const Args& a);
int cmd_showhdinfo(Ctx& c, const Args& a);
int cmd_showvminfo(Ctx& c, const Args& a);
int cmd_startvm(Ctx& c, const Args& a);
int cmd_controlvm(Ctx& c, const Args& a);
int cmd_snapshot(Ctx& c, const Args& a);
int cmd_bandwidthctl(Ctx& c, const Args& a);
int cmd_sharedfolder(Ctx& c, const Args& a);
int cmd_debugvm(Ctx& c, const Args& a);

}  // namespace tqsim

#endif  // TQ_TOOLS_HYPERVISOR_VBM_COMMANDS_H
