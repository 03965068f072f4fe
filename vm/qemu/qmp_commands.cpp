/*
 * Wraps QMP commands of QEMU as typed calls on a connected QMP_CLIENT, for run state, media,
 * snapshots, descriptors and migration. Plain commands go through run, queries check the shape of
 * the reply before they fill their output, and the snapshot jobs go through run_job, which waits
 * for their end. No state is kept here between calls: results are codes, with the words in the
 * client's last_error. Starting a migration and awaiting its outcome are separate steps, migrate
 * and then wait_migration.
 */
#include "vm/qemu/qmp_commands.h"

#include <time.h>

#include "support/error_numbers.h"
#include "support/monotonic_clock.h"

namespace qemu {
namespace qmp {

using json = nlohmann::json;

namespace {

int run(QMP_CLIENT& c, const char* command, const json& args, double timeout) {
  json ret;
  return c.execute(command, args, ret, timeout);
}

// Unlike a malformed message in the client, a reply of an unexpected shape leaves the connection
// open.
int bad_reply(QMP_CLIENT& c, const char* command) {
  c.last_error = std::string("the reply to ") + command + " lacks what it should hold";
  return ERR_BAD_FORMAT;
}

}  // namespace

int query_status(QMP_CLIENT& c, double timeout, std::string& status) {
  status.clear();
  json ret;
  int rc = c.execute("query-status", json(), ret, timeout);
  if (rc) return rc;
  if (!ret.is_object() || !ret.contains("status") || !ret["status"].is_string()) {
    return bad_reply(c, "query-status");
  }
  status = ret["status"].get<std::string>();
  return 0;
}

int stop(QMP_CLIENT& c, double timeout) { return run(c, "stop", json(), timeout); }

int cont(QMP_CLIENT& c, double timeout) { return run(c, "cont", json(), timeout); }

// Repeats a refused cont after 5 ms while the state suggests that the migration is just ending.
// Refused in finish-migrate, it tries again; refused in postmigrate, it tries once more, and a
// second refusal there is returned. timeout bounds when a new round may start, and each command in
// it gets the full value again.
int cont_after_migration(QMP_CLIENT& c, double timeout) {
  double end = monotonic_seconds() + timeout;
  bool tried_after_end = false;
  for (;;) {
    int rc = cont(c, timeout);
    if (rc != ERR_EXEC) return rc;
    // The refusal may come just before the state moves on to postmigrate:
    // the next cont then runs the guest. One that fails there too fails for
    // another reason.
    std::string why = c.last_error, status;
    bool again = monotonic_seconds() < end && query_status(c, timeout, status) == 0 &&
                 (status == "finish-migrate" || (status == "postmigrate" && !tried_after_end));
    // query_status may have replaced last_error, but the caller needs the reason why cont was
    // refused.
    c.last_error = why;
    if (!again) return rc;
    if (status == "postmigrate") tried_after_end = true;
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int quit(QMP_CLIENT& c, double timeout) { return run(c, "quit", json(), timeout); }

int set_link(QMP_CLIENT& c, const std::string& device, bool up, double timeout) {
  return run(c, "set_link", {{"name", device}, {"up", up}}, timeout);
}

// The order matters: QEMU removes or inserts a medium while the tray is open, and inserts into an
// empty drive. The first failure ends the sequence without undoing the earlier steps, so the drive
// may stay open or empty.
int reinsert_floppy(QMP_CLIENT& c, const std::string& drive, const std::string& node,
                    double timeout) {
  int rc = run(c, "blockdev-open-tray", {{"id", drive}, {"force", true}}, timeout);
  if (!rc) rc = run(c, "blockdev-remove-medium", {{"id", drive}}, timeout);
  if (!rc) rc = run(c, "blockdev-insert-medium", {{"id", drive}, {"node-name", node}}, timeout);
  if (!rc) rc = run(c, "blockdev-close-tray", {{"id", drive}}, timeout);
  return rc;
}

int disk_snapshot(QMP_CLIENT& c, const std::string& node, const std::string& tag, double timeout) {
  return run(c, "blockdev-snapshot-internal-sync", {{"device", node}, {"name", tag}}, timeout);
}

int delete_disk_snapshot(QMP_CLIENT& c, const std::string& node, const std::string& tag,
                         double timeout) {
  return run(c, "blockdev-snapshot-delete-internal-sync", {{"device", node}, {"name", tag}},
             timeout);
}

int snapshot_save(QMP_CLIENT& c, const std::string& tag, const std::string& vmstate,
                  const std::vector<std::string>& nodes, double timeout) {
  // run_job recognises the job by its id, so the one in args and the one passed to it must be the
  // same. QEMU refuses an id already in use, which allows one save at a time.
  json args = {{"job-id", "tq-save"}, {"tag", tag}, {"vmstate", vmstate}, {"devices", nodes}};
  return c.run_job("snapshot-save", args, "tq-save", timeout);
}

int snapshot_load(QMP_CLIENT& c, const std::string& tag, const std::string& vmstate,
                  const std::vector<std::string>& nodes, double timeout) {
  json args = {{"job-id", "tq-load"}, {"tag", tag}, {"vmstate", vmstate}, {"devices", nodes}};
  return c.run_job("snapshot-load", args, "tq-load", timeout);
}

int snapshot_delete(QMP_CLIENT& c, const std::string& tag, const std::vector<std::string>& nodes,
                    double timeout) {
  json args = {{"job-id", "tq-delete"}, {"tag", tag}, {"devices", nodes}};
  return c.run_job("snapshot-delete", args, "tq-delete", timeout);
}

// A node that is not found or has no snapshots gives 0 and an empty list, not an error.
int node_snapshots(QMP_CLIENT& c, const std::string& node, double timeout,
                   std::vector<std::string>& names) {
  names.clear();
  json ret;
  int rc = c.execute("query-named-block-nodes", {{"flat", true}}, ret, timeout);
  if (rc) return rc;
  if (!ret.is_array()) return bad_reply(c, "query-named-block-nodes");
  for (const json& n : ret) {
    if (!n.is_object() || n.value("node-name", json()) != node) continue;
    if (!n.contains("image") || !n["image"].is_object()) continue;
    const json& img = n["image"];
    if (!img.contains("snapshots") || !img["snapshots"].is_array()) continue;
    for (const json& s : img["snapshots"]) {
      if (s.is_object() && s.contains("name") && s["name"].is_string()) {
        names.push_back(s["name"].get<std::string>());
      }
    }
  }
  return 0;
}

int pass_fd(QMP_CLIENT& c, const std::string& name, int fd, double timeout) {
  json ret;
  return c.execute_with_fd("getfd", {{"fdname", name}}, fd, ret, timeout);
}

int close_fd(QMP_CLIENT& c, const std::string& name, double timeout) {
  return run(c, "closefd", {{"fdname", name}}, timeout);
}

// Lists the names QEMU reports, whether switched on or not; the state member is not read.
int migration_capabilities(QMP_CLIENT& c, double timeout, std::vector<std::string>& names) {
  names.clear();
  json ret;
  int rc = c.execute("query-migrate-capabilities", json(), ret, timeout);
  if (rc) return rc;
  if (!ret.is_array()) return bad_reply(c, "query-migrate-capabilities");
  for (const json& cap : ret) {
    if (cap.is_object() && cap.contains("capability") && cap["capability"].is_string())
      names.push_back(cap["capability"].get<std::string>());
  }
  return 0;
}

int set_migration_capability(QMP_CLIENT& c, const std::string& name, bool on, double timeout) {
  // The command takes a list, here of one entry such as [{"capability": "events", "state": true}];
  // QEMU leaves capabilities not listed as they are.
  json caps = json::array({{{"capability", name}, {"state", on}}});
  return run(c, "migrate-set-capabilities", {{"capabilities", caps}}, timeout);
}

// QEMU takes the downtime in milliseconds and the bandwidth in bytes per second.
int set_migration_limits(QMP_CLIENT& c, long downtime_ms, long long bandwidth, double timeout) {
  return run(c, "migrate-set-parameters",
             {{"downtime-limit", downtime_ms}, {"max-bandwidth", bandwidth}}, timeout);
}

// QEMU answers once the migration has started, so 0 says nothing about its outcome.
int migrate(QMP_CLIENT& c, const std::string& uri, double timeout) {
  return run(c, "migrate", {{"uri", uri}}, timeout);
}

int migrate_incoming(QMP_CLIENT& c, const std::string& uri, double timeout) {
  return run(c, "migrate-incoming", {{"uri", uri}}, timeout);
}

int migrate_continue(QMP_CLIENT& c, const std::string& state, double timeout) {
  return run(c, "migrate-continue", {{"state", state}}, timeout);
}

int migrate_cancel(QMP_CLIENT& c, double timeout) {
  return run(c, "migrate_cancel", json(), timeout);
}

int query_migrate(QMP_CLIENT& c, double timeout, MIGRATION_INFO& info) {
  // Reset first, so that members absent from the reply hold their defaults and not values of an
  // earlier call.
  info = MIGRATION_INFO();
  json ret;
  int rc = c.execute("query-migrate", json(), ret, timeout);
  if (rc) return rc;
  if (!ret.is_object()) return bad_reply(c, "query-migrate");
  if (ret.contains("status") && ret["status"].is_string())
    info.status = ret["status"].get<std::string>();
  if (ret.contains("error-desc") && ret["error-desc"].is_string())
    info.error = ret["error-desc"].get<std::string>();
  if (ret.contains("downtime") && ret["downtime"].is_number())
    info.downtime_ms = ret["downtime"].get<double>();
  return 0;
}

int wait_migration(QMP_CLIENT& c, const std::string& status, double timeout) {
  auto status_of = [](const json& ev) {
    if (!ev.is_object() || ev.value("event", json()) != "MIGRATION") return std::string();
    const json& d = ev.value("data", json::object());
    return d.is_object() && d.contains("status") && d["status"].is_string()
               ? d["status"].get<std::string>()
               : std::string();
  };
  json ev;
  // A failed or cancelled migration ends the wait too, instead of letting it run to its deadline.
  // Events with other statuses stay queued. QEMU sends MIGRATION events when the migration
  // capability "events" is on.
  int rc = c.wait_event(
      [&](const json& e) {
        std::string s = status_of(e);
        return s == status || s == "failed" || s == "cancelled";
      },
      timeout, ev);
  if (rc) return rc;
  std::string got = status_of(ev);
  if (got == status) return 0;
  MIGRATION_INFO info;
  // At least 1 s, as a timeout of 0 (look at the queue alone) would leave the query no time. Its
  // result is ignored: without a description the message is just "migration failed". last_error is
  // set afterwards because the query may write there.
  query_migrate(c, timeout < 1 ? 1 : timeout, info);
  c.last_error = "migration " + got + (info.error.empty() ? "" : ": " + info.error);
  return ERR_EXEC;
}

}  // namespace qmp
}  // namespace qemu
