// The QMP commands the QEMU backend sends, each one function with typed
// arguments and a typed reply: the backend never spells a command name or
// picks a reply apart itself. A reply that lacks what its command promises
// is ERR_BAD_FORMAT (the connection stays); every other result is the
// client's (vm/qemu/qmp_client.h), with the reason in qmp.last_error.
#ifndef TQ_VM_QEMU_QMP_COMMANDS_H
#define TQ_VM_QEMU_QMP_COMMANDS_H

#include <string>
#include <vector>

#include "vm/qemu/qmp_client.h"

namespace qemu {
namespace qmp {

// query-status: QEMU's run state ("running", "paused", "shutdown", ...).
int query_status(QMP_CLIENT& c, double timeout, std::string& status);
// stop / cont: pause and resume the guest's CPUs.
int stop(QMP_CLIENT& c, double timeout);
int cont(QMP_CLIENT& c, double timeout);
// quit: QEMU ends; it may close the connection before it answers.
int quit(QMP_CLIENT& c, double timeout);
// set_link: the network card's link up or down.
int set_link(QMP_CLIENT& c, const std::string& device, bool up, double timeout);
// The floppy drive's medium taken out and put back (same node), so that the
// guest reads the image again.
int reinsert_floppy(QMP_CLIENT& c, const std::string& drive, const std::string& node,
                    double timeout);
// An internal snapshot of one disk node, made or deleted while the VM runs.
int disk_snapshot(QMP_CLIENT& c, const std::string& node, const std::string& tag, double timeout);
int delete_disk_snapshot(QMP_CLIENT& c, const std::string& node, const std::string& tag,
                         double timeout);
// The snapshot jobs over several nodes; `vmstate` names the node that holds
// the machine's state.
int snapshot_save(QMP_CLIENT& c, const std::string& tag, const std::string& vmstate,
                  const std::vector<std::string>& nodes, double timeout);
int snapshot_load(QMP_CLIENT& c, const std::string& tag, const std::string& vmstate,
                  const std::vector<std::string>& nodes, double timeout);
int snapshot_delete(QMP_CLIENT& c, const std::string& tag, const std::vector<std::string>& nodes,
                    double timeout);
// The names of the internal snapshots of block node `node`
// (query-named-block-nodes); none when the node is not there.
int node_snapshots(QMP_CLIENT& c, const std::string& node, double timeout,
                   std::vector<std::string>& names);

}  // namespace qmp
}  // namespace qemu

#endif  // TQ_VM_QEMU_QMP_COMMANDS_H
