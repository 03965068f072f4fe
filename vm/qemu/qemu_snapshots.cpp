// Checkpoints and the saved state as internal snapshots of the qcow2.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

int QEMU_VM::save_snapshot(const std::string& tag, bool memory) {
  json cfg;
  load_config(cfg);
  std::vector<std::string> nodes = disk_nodes(cfg);
  if (nodes.empty()) return 0;
  if (memory) {
    // Only the qcow2 nodes: the writable raw floppy cannot hold a snapshot.
    int rc = qmp::snapshot_save(qmp, tag, nodes[0], nodes, job_timeout);
    if (rc) wrapper_log("ERROR: snapshot '%s' failed: %s", tag.c_str(), qmp.last_error.c_str());
    return rc;
  }
  for (const std::string& n : nodes) {
    int rc = noted("blockdev-snapshot-internal-sync", qmp::disk_snapshot(qmp, n, tag, qmp_timeout));
    if (rc) {
      wrapper_log("ERROR: disk snapshot '%s' failed: %s", tag.c_str(), qmp.last_error.c_str());
      return rc;
    }
  }
  return 0;
}

// A snapshot of the same name would make the save fail: it goes first, while
// the guest still runs.
void QEMU_VM::drop_snapshot_named(const std::string& tag) {
  std::vector<std::string> have;
  list_snapshots(have);
  if (std::find(have.begin(), have.end(), tag) != have.end()) delete_snapshot(tag);
}

int QEMU_VM::delete_snapshot(const std::string& tag) {
  json cfg;
  load_config(cfg);
  std::vector<std::string> nodes = disk_nodes(cfg);
  if (process_alive() && qmp.is_connected()) {
    if (memory_checkpoints()) {
      int rc = qmp::snapshot_delete(qmp, tag, nodes, job_timeout);
      if (rc) note("deleting snapshot %s failed: %s", tag.c_str(), qmp.last_error.c_str());
      return rc;
    }
    for (const std::string& n : nodes) {
      int rc = noted("blockdev-snapshot-delete-internal-sync",
                     qmp::delete_disk_snapshot(qmp, n, tag, qmp_timeout));
      if (rc) return rc;
    }
    return 0;
  }
  for (const json& q : cfg.value("qcow2", json::array())) {
    std::string out;
    if (!q.is_string()) continue;
    if (!exited_ok(
            run_tool({qemu_img_path, "snapshot", "-d", tag, q.get<std::string>()}, out, 600))) {
      note("deleting snapshot %s failed: %s", tag.c_str(), first_line(out).c_str());
      return ERR_EXEC;
    }
  }
  return 0;
}

int QEMU_VM::list_snapshots(std::vector<std::string>& names) {
  names.clear();
  json cfg;
  if (load_config(cfg)) return ERR_FOPEN;
  std::vector<std::string> nodes = disk_nodes(cfg);
  if (nodes.empty()) return 0;
  if (process_alive() && qmp.is_connected()) {
    return qmp::node_snapshots(qmp, nodes[0], qmp_timeout, names);
  }
  json qcow2 = cfg.value("qcow2", json::array());
  if (qcow2.empty() || !qcow2[0].is_string()) return 0;
  std::string out;
  int status = run_tool({qemu_img_path, "info", "-U", "--output=json", qcow2[0].get<std::string>()},
                        out, 60);
  if (!exited_ok(status)) return ERR_EXEC;
  json info = json::parse(out, nullptr, false);
  if (info.is_object() && info.contains("snapshots") && info["snapshots"].is_array()) {
    for (const json& s : info["snapshots"]) {
      if (s.is_object() && s.contains("name") && s["name"].is_string()) {
        names.push_back(s["name"].get<std::string>());
      }
    }
  }
  return 0;
}

int QEMU_VM::take_snapshot(double elapsed_time) {
  if (job.disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  long long seconds =
      elapsed_time >= 0 && elapsed_time < 9.2e18 ? static_cast<long long>(elapsed_time) : 0;
  std::string tag = "orvex_" + std::to_string(seconds);
  // The new checkpoint never takes the current one's name: that one stays
  // whole until the new one is.
  if (tag == current_tag || tag == recorded_checkpoint())
    tag = "orvex_" + std::to_string(seconds + 1);
  bool memory = memory_checkpoints();
  int rc;
  if (memory && live_checkpoints()) {
    rc = take_live_snapshot(tag);
    if (rc && give_up_live_checkpoints("checkpoints are taken with snapshot-save from now on, "
                                       "which stops the guest while its memory is written."))
      rc = take_snapshot_save(tag, memory);
  } else {
    rc = take_snapshot_save(tag, memory);
  }
  if (rc) return rc;
  poll(false);
  rc = delete_stale_snapshots(false);
  if (rc) return rc;
  wrapper_log("Checkpoint completed.");
  return 0;
}

int QEMU_VM::take_live_snapshot(const std::string& tag) {
  // A leftover of an attempt that was cut short.
  drop_snapshot_named(tag);
  double t0 = mono_now();
  double paused = 0;
  int rc = live_save(tag, true, paused);
  if (rc) {
    double mem_mb = job.memory_size_mb > 0 ? job.memory_size_mb : 512;
    if (host_disk_low(mem_mb)) {
      wrapper_log("ERROR: the host's disk is full: the checkpoint cannot be written.");
      host_trouble = "The host's disk is full; the VM's checkpoint could not be written.";
    }
    return rc;
  }
  last_checkpoint_pause = paused;
  // The switch: from here on a restart uses the new pair.
  rc = write_checkpoint_record(tag);
  if (rc) {
    drop_snapshot_named(tag);
    unlink(state_file_path(tag).c_str());
    return rc;
  }
  current_tag = tag;
  note("checkpoint %s: guest stood still %.1f ms (QEMU counted %.0f ms), %.0f ms in all",
       tag.c_str(), paused * 1000, last_checkpoint_downtime, (mono_now() - t0) * 1000);
  prune_state_files(tag);
  return 0;
}

// After a live save that failed: when QEMU refused the migration to a
// state file itself, no later one will do better, so the checkpoints'
// method becomes snapshot-save, said once with `from_now`. False for any
// other failure.
bool QEMU_VM::give_up_live_checkpoints(const char* from_now) {
  if (!live_refused) return false;
  live_refused = false;
  checkpoint_method = CHECKPOINT_METHOD::SNAPSHOT_SAVE;
  wrapper_log("NOTE: QEMU refused to migrate to a state file (%s): %s", qmp.last_error.c_str(),
              from_now);
  return true;
}

int QEMU_VM::take_snapshot_save(const std::string& tag, bool memory) {
  drop_snapshot_named(tag);
  double mem_mb = job.memory_size_mb > 0 ? job.memory_size_mb : 512;
  // Where the disk may not hold the memory state, a disk-only snapshot
  // (metadata, a few milliseconds) first: a save that runs out of room can
  // then give back what it took.
  bool undo = memory && host_disk_low(2 * mem_mb + 64);
  double t0 = mono_now();
  pause();
  if (undo) {
    drop_snapshot_named(UNDO_TAG);
    undo = save_snapshot(UNDO_TAG, false) == 0;
  }
  double t_stopped = mono_now();
  int rc = save_snapshot(tag, memory);
  if (rc) {
    if (host_disk_low(mem_mb)) {
      wrapper_log("ERROR: the host's disk is full: the checkpoint cannot be written%s.",
                  undo ? "; what it took is given back once the VM is off" : "");
      host_trouble = "The host's disk is full; the VM's checkpoint could not be written.";
      undo_pending = undo;
    }
    return rc;
  }
  if (undo) delete_snapshot(UNDO_TAG);
  double t_saved = mono_now();
  resume();
  last_checkpoint_pause = mono_now() - t0;
  note("checkpoint %s: guest stood still %.1f ms (stop %.1f, save %.1f, resume %.1f)", tag.c_str(),
       last_checkpoint_pause * 1000, (t_stopped - t0) * 1000, (t_saved - t_stopped) * 1000,
       (t0 + last_checkpoint_pause - t_saved) * 1000);
  current_tag = tag;
  // A live pair from before is superseded.
  unlink(checkpoint_record_path().c_str());
  prune_state_files(std::string());
  return 0;
}

int QEMU_VM::delete_stale_snapshots(bool delete_all) {
  std::vector<std::string> names;
  int rc = list_snapshots(names);
  if (rc) return rc;
  std::string keep = current_tag;
  if (keep.empty()) {
    long best = -1;
    for (const std::string& n : names) {
      if (snapshot_seconds(n) > best) {
        best = snapshot_seconds(n);
        keep = n;
      }
    }
  }
  bool saved_pending = orvex_file_exists(saved_marker_path().c_str());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!delete_all && (*it == keep || (saved_pending && *it == SAVED_STATE_TAG))) continue;
    wrapper_log("Deleting stale snapshot.");
    rc = delete_snapshot(*it);
    if (rc) return rc;
  }
  return 0;
}

// Whether the disk snapshot `tag` carries a memory state of its own (one
// of snapshot-save): the disk snapshot of a live checkpoint does not. Read
// from the image while no QEMU runs; true when the image cannot tell, so
// that the load is tried.
bool QEMU_VM::snapshot_holds_memory(const std::string& tag) {
  json cfg;
  if (load_config(cfg)) return true;
  json qcow2 = cfg.value("qcow2", json::array());
  if (qcow2.empty() || !qcow2[0].is_string()) return true;
  std::string out;
  int status = run_tool({qemu_img_path, "info", "-U", "--output=json", qcow2[0].get<std::string>()},
                        out, 60);
  json info = exited_ok(status) ? json::parse(out, nullptr, false) : json();
  if (!info.is_object() || !info.contains("snapshots") || !info["snapshots"].is_array())
    return true;
  for (const json& snap : info["snapshots"]) {
    if (snap.is_object() && snap.value("name", json()) == tag)
      return !snap.contains("vm-state-size") || !snap["vm-state-size"].is_number() ||
             snap["vm-state-size"].get<double>() > 0;
  }
  return true;
}

int QEMU_VM::restore_snapshot() {
  if (job.disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  if (orvex_file_exists(saved_marker_path().c_str())) {
    // The saved state is newer than any checkpoint; start loads it.
    wrapper_log("Restore completed.");
    return 0;
  }
  std::vector<std::string> names;
  int rc = list_snapshots(names);
  if (rc) {
    wrapper_log("ERROR: the VM's snapshots cannot be listed.");
    return rc;
  }
  std::string newest;
  long best = -1;
  for (const std::string& n : names) {
    if (snapshot_seconds(n) > best) {
      best = snapshot_seconds(n);
      newest = n;
    }
  }
  pending_load_state.clear();
  if (orvex_file_exists(checkpoint_record_path().c_str())) {
    // A live checkpoint: only the recorded pair is whole; a newer disk
    // snapshot is of an attempt that was cut short.
    std::string rec = recorded_checkpoint();
    bool whole = !rec.empty() && std::find(names.begin(), names.end(), rec) != names.end() &&
                 orvex_file_exists(state_file_path(rec).c_str());
    if (!whole) {
      // A run killed while it removed the finished task's VM folder leaves
      // the record without its state file (or without the disk it was
      // about, where the VM is made afresh). No memory state can be loaded,
      // so the VM boots from its disk, as it does where no checkpoint was
      // taken, rather than ending the task. The record stays until the next
      // checkpoint replaces it, so that no disk snapshot it does not name
      // is ever taken for a whole one.
      wrapper_log(
          "NOTE: The checkpoint record '%s' names no whole checkpoint; the VM starts afresh "
          "from its disk.",
          checkpoint_record_path().c_str());
      newest.clear();
    } else {
      newest = rec;
      pending_load_state = state_file_path(rec);
    }
  } else if (!newest.empty() && memory_checkpoints() && !snapshot_holds_memory(newest)) {
    // A live checkpoint's disk snapshot whose record and state file went
    // with the VM folder (a run killed while it removed the finished task's
    // VM): there is no memory state to load with it.
    wrapper_log(
        "NOTE: The snapshot '%s' holds no memory state and no checkpoint record names one; the "
        "VM starts afresh from its disk.",
        newest.c_str());
    newest.clear();
  }
  // A VM made afresh has none, e.g. after a run killed while it removed the
  // finished task's VM and disk: it boots from its disk, as a first run does.
  if (newest.empty()) {
    wrapper_log("NOTE: The VM has no snapshot to restore; it starts afresh.");
    return 0;
  }
  current_tag = newest;
  pending_load_tag = newest;
  wrapper_log("Restore completed.");
  return 0;
}

}  // namespace qemu
