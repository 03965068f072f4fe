// Checkpoints that keep the guest running: the memory goes to a state file in
// the VM folder by a precopy migration while the guest runs on; the guest
// stands still only for the migration's last round, in which the disks get
// an internal (metadata-only) snapshot, so that disk and memory are of the
// same instant. The pair (disk snapshot name, state file) becomes the
// checkpoint only once both are durable and the record naming it has been
// replaced; until then the previous pair stays the one a restart uses.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

namespace {

constexpr const char* STATE_FD_NAME = "tq-state";
// The last round may stop the guest this long (QEMU sizes it from the rate
// it measured); the transfer itself is not throttled: a local file.
constexpr long DOWNTIME_LIMIT_MS = 3;
constexpr long long MIGRATION_BANDWIDTH = 8LL << 30;
// A migration that has not reached its last round by then never would at
// that limit.
constexpr double CONVERGE_SECONDS = 60;
constexpr long FALLBACK_DOWNTIME_MS = 2000;

bool is_migration_event(const json& ev) {
  return ev.is_object() && ev.value("event", json()) == "MIGRATION";
}

// A directory's entries are durable only once the directory itself is synced.
void sync_directory(const std::string& dir) {
  unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) fsync(d.get());
}

}  // namespace

bool QEMU_VM::live_checkpoints() {
  if (checkpoint_method != CHECKPOINT_METHOD::UNKNOWN)
    return checkpoint_method == CHECKPOINT_METHOD::LIVE;
  if (!qmp.is_connected()) return false;
  if (force_snapshot_save) {
    checkpoint_method = CHECKPOINT_METHOD::SNAPSHOT_SAVE;
    wrapper_log(
        "NOTE: checkpoints are taken with snapshot-save (TQ_QEMU_CHECKPOINT): the guest stands "
        "still while its memory is written.");
    return false;
  }
  std::vector<std::string> caps;
  qmp::migration_capabilities(qmp, qmp_timeout, caps);
  auto has = [&](const char* c) { return std::find(caps.begin(), caps.end(), c) != caps.end(); };
  if (!has("events") || !has("pause-before-switchover")) {
    checkpoint_method = CHECKPOINT_METHOD::SNAPSHOT_SAVE;
    wrapper_log(
        "NOTE: QEMU %s cannot pause a migration before its switchover: checkpoints are taken "
        "with snapshot-save, which stops the guest while its memory is written.",
        qmp.version.c_str());
    return false;
  }
  // Write tracking keeps the state of the migration's start, and QEMU takes
  // that instant in a pause of its own, which no disk snapshot can join:
  // precopy, whose last round can be held, is what pairs memory and disk.
  bool background = false;
  if (has("background-snapshot")) {
    background = qmp::set_migration_capability(qmp, "background-snapshot", true, qmp_timeout) == 0;
    if (background) qmp::set_migration_capability(qmp, "background-snapshot", false, qmp_timeout);
  }
  checkpoint_method = CHECKPOINT_METHOD::LIVE;
  wrapper_log(
      "Checkpoints save the guest's memory while it runs (precopy migration to a state file; "
      "the disk snapshot is taken in its final pause; write-tracking snapshots %s).",
      background ? "available, not used" : "unavailable here");
  return true;
}

// The migration is stopped where it stands and the guest runs again (when
// it ran before); what the attempt made goes.
void QEMU_VM::abandon_live_save(const std::string& tag, const std::string& tmp, bool resume) {
  std::string why = qmp.last_error;
  qmp::migrate_cancel(qmp, qmp_timeout);
  qmp::MIGRATION_INFO info;
  for (int i = 0; i < 200 && qmp::query_migrate(qmp, qmp_timeout, info) == 0; i++) {
    if (info.status != "cancelling" && info.status != "active" && info.status != "pre-switchover" &&
        info.status != "device")
      break;
    nap(0.01);
  }
  std::string status;
  if (resume && qmp::query_status(qmp, qmp_timeout, status) == 0 && status != "running")
    noted("cont", qmp::cont_after_migration(qmp, qmp_timeout));
  if (tag != current_tag) drop_snapshot_named(tag);
  unlink(tmp.c_str());
  qmp.last_error = why;
}

// The migration to descriptor `fd`, set up to stop at its last round.
int QEMU_VM::begin_live_migration(int fd) {
  // MIGRATION events of an earlier attempt must not be taken for this one's.
  json stale;
  qmp.poll_events();
  while (qmp.wait_event(is_migration_event, 0, stale) == 0) {
  }
  int rc = noted("migrate-set-capabilities",
                 qmp::set_migration_capability(qmp, "events", true, qmp_timeout));
  if (!rc)
    rc = noted("migrate-set-capabilities",
               qmp::set_migration_capability(qmp, "pause-before-switchover", true, qmp_timeout));
  if (!rc)
    rc = noted("migrate-set-parameters",
               qmp::set_migration_limits(qmp, DOWNTIME_LIMIT_MS, MIGRATION_BANDWIDTH, qmp_timeout));
  if (!rc) rc = noted("getfd", qmp::pass_fd(qmp, STATE_FD_NAME, fd, qmp_timeout));
  if (!rc)
    rc = noted("migrate", qmp::migrate(qmp, std::string("fd:") + STATE_FD_NAME, qmp_timeout));
  return rc;
}

int QEMU_VM::wait_for_last_round(const std::string& tag) {
  int rc = qmp::wait_migration(qmp, "pre-switchover", CONVERGE_SECONDS);
  if (rc == ERR_TIMEOUT) {
    // The guest changes its memory faster than the file takes it: a longer
    // last round ends the checkpoint rather than none.
    note("checkpoint %s: no end in sight after %.0f s; the last round may take up to %ld ms",
         tag.c_str(), CONVERGE_SECONDS, FALLBACK_DOWNTIME_MS);
    rc = noted(
        "migrate-set-parameters",
        qmp::set_migration_limits(qmp, FALLBACK_DOWNTIME_MS, MIGRATION_BANDWIDTH, qmp_timeout));
    if (!rc) rc = qmp::wait_migration(qmp, "pre-switchover", job_timeout);
  }
  return rc;
}

int QEMU_VM::live_save(const std::string& tag, bool resume, double& paused) {
  paused = 0;
  json cfg;
  load_config(cfg);
  std::vector<std::string> nodes = disk_nodes(cfg);
  std::string state = state_file_path(tag), tmp = state + ".tmp";
  unlink(tmp.c_str());
  unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    wrapper_log("ERROR: cannot create the state file '%s': %s", tmp.c_str(), strerror(errno));
    return ERR_FOPEN;
  }
  int rc = begin_live_migration(fd.get());
  if (rc) {
    // Refused before anything began: the guest never stopped.
    live_refused = rc == ERR_EXEC;
    qmp::close_fd(qmp, STATE_FD_NAME, qmp_timeout);
    unlink(tmp.c_str());
    return rc;
  }
  rc = wait_for_last_round(tag);
  noted("migrate (to the pause)", rc);
  // The guest's CPUs stopped just before QEMU said so.
  double stopped = mono_now();
  for (size_t i = 0; rc == 0 && i < nodes.size(); i++)
    rc = noted("blockdev-snapshot-internal-sync",
               qmp::disk_snapshot(qmp, nodes[i], tag, qmp_timeout));
  double snapped = mono_now();
  if (!rc)
    rc = noted("migrate-continue", qmp::migrate_continue(qmp, "pre-switchover", qmp_timeout));
  if (!rc) rc = noted("migrate (to the end)", qmp::wait_migration(qmp, "completed", job_timeout));
  if (rc) {
    wrapper_log("ERROR: checkpoint '%s' failed: %s", tag.c_str(), qmp.last_error.c_str());
    abandon_live_save(tag, tmp, resume);
    return rc;
  }
  double completed = mono_now();
  if (resume) rc = noted("cont", qmp::cont_after_migration(qmp, qmp_timeout));
  paused = mono_now() - stopped;
  note("checkpoint %s: disk snapshot %.1f ms, last round %.1f ms, cont %.1f ms", tag.c_str(),
       (snapped - stopped) * 1000, (completed - snapped) * 1000,
       (stopped + paused - completed) * 1000);
  qmp::MIGRATION_INFO info;
  if (qmp::query_migrate(qmp, qmp_timeout, info) == 0) last_checkpoint_downtime = info.downtime_ms;
  if (rc) {
    wrapper_log("ERROR: the guest did not run again after checkpoint '%s': %s", tag.c_str(),
                qmp.last_error.c_str());
    return rc;
  }
  // The state file counts once its data and its name are on the disk. The
  // disk snapshot is in the image already: QEMU flushes the image as it
  // makes one.
  if (fsync(fd.get()) != 0 || rename(tmp.c_str(), state.c_str()) != 0) {
    wrapper_log("ERROR: the state file '%s' cannot be kept: %s", state.c_str(), strerror(errno));
    unlink(tmp.c_str());
    if (tag != current_tag) drop_snapshot_named(tag);
    return ERR_FWRITE;
  }
  sync_directory(vm_dir());
  return 0;
}

// Starts QEMU's incoming side (QEMU runs with -incoming defer and -S) on the
// state file and waits until the whole state is in.
int QEMU_VM::load_live_state(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    qmp.last_error = "cannot open the state file '" + path + "': " + strerror(errno);
    return ERR_FOPEN;
  }
  int rc = qmp::set_migration_capability(qmp, "events", true, qmp_timeout);
  if (!rc) rc = qmp::pass_fd(qmp, STATE_FD_NAME, fd.get(), qmp_timeout);
  if (!rc) rc = qmp::migrate_incoming(qmp, std::string("fd:") + STATE_FD_NAME, qmp_timeout);
  if (!rc) rc = qmp::wait_migration(qmp, "completed", job_timeout);
  return rc;
}

// The record: one line "<disk snapshot> <state file name>", replaced whole.
int QEMU_VM::write_checkpoint_record(const std::string& tag) {
  std::string text = tag + " " + tag + ".state\n";
  if (atomic_write_file(checkpoint_record_path(), text, 0600)) {
    wrapper_log("ERROR: cannot write the checkpoint record '%s'.",
                checkpoint_record_path().c_str());
    return ERR_FWRITE;
  }
  return 0;
}

std::string QEMU_VM::recorded_checkpoint() {
  std::string text;
  if (!read_text(checkpoint_record_path(), text)) return std::string();
  text = first_line(text);
  size_t sp = text.find(' ');
  if (sp == std::string::npos) return std::string();
  std::string tag = text.substr(0, sp);
  // The record is a slot file: only a name of ours, never a path.
  if (snapshot_seconds(tag) < 0 || text.substr(sp + 1) != tag + ".state") return std::string();
  return tag;
}

// State files that no record names (of an attempt a crash cut short, or of
// the checkpoint before) go; `keep` and the saved state's stay.
void QEMU_VM::prune_state_files(const std::string& keep) {
  std::vector<std::string> names;
  {
    DIR_SCANNER scan(vm_dir());
    std::string n;
    while (scan.scan(n)) names.push_back(n);
  }
  bool saved = orvex_file_exists(saved_marker_path().c_str());
  for (const std::string& n : names) {
    bool state = n.size() > 6 && n.compare(n.size() - 6, 6, ".state") == 0;
    bool tmp = n.size() > 10 && n.compare(n.size() - 10, 10, ".state.tmp") == 0;
    if (!state && !tmp) continue;
    if (state && !keep.empty() && n == keep + ".state") continue;
    if (state && saved && n == std::string(SAVED_STATE_TAG) + ".state") continue;
    unlink((vm_dir() + "/" + n).c_str());
  }
}

}  // namespace qemu
