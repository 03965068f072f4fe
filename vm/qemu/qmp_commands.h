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
// cont right after a migration's end. QEMU refuses it ("Migration is not
// finalized yet") until its migration thread has left the finish-migrate
// state, which on a busy host can come well after the `completed` event: it
// is asked again while the VM is still in that state (for up to `timeout`),
// and once more when the refusal came just before the state moved on.
int cont_after_migration(QMP_CLIENT& c, double timeout);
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

// getfd / closefd: descriptor `fd` handed to QEMU under `name` (QEMU keeps
// its own copy), and QEMU's copy closed again.
int pass_fd(QMP_CLIENT& c, const std::string& name, int fd, double timeout);
int close_fd(QMP_CLIENT& c, const std::string& name, double timeout);
// The migration capabilities this QEMU knows (query-migrate-capabilities).
int migration_capabilities(QMP_CLIENT& c, double timeout, std::vector<std::string>& names);
int set_migration_capability(QMP_CLIENT& c, const std::string& name, bool on, double timeout);
// The longest stop the final phase may take, and the transfer rate (bytes/s).
int set_migration_limits(QMP_CLIENT& c, long downtime_ms, long long bandwidth, double timeout);
// migrate to, or migrate-incoming from, a URI such as "fd:NAME".
int migrate(QMP_CLIENT& c, const std::string& uri, double timeout);
int migrate_incoming(QMP_CLIENT& c, const std::string& uri, double timeout);
// A migration held before its switchover goes on.
int migrate_continue(QMP_CLIENT& c, const std::string& state, double timeout);
int migrate_cancel(QMP_CLIENT& c, double timeout);
// query-migrate: the status, QEMU's error text (when failed) and the
// downtime it counted in ms (-1 when it gives none).
struct MIGRATION_INFO {
  std::string status;
  std::string error;
  double downtime_ms = -1;
};
int query_migrate(QMP_CLIENT& c, double timeout, MIGRATION_INFO& info);
// Waits for the MIGRATION event that reports `status` (needs the "events"
// capability). A migration that failed or was cancelled first is ERR_EXEC
// with QEMU's reason in last_error.
int wait_migration(QMP_CLIENT& c, const std::string& status, double timeout);

}  // namespace qmp
}  // namespace qemu

#endif  // TQ_VM_QEMU_QMP_COMMANDS_H
