// Starting a QEMU VM (its command line) and the lifecycle over QMP.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Lifecycle

int QEMU_VM::noted(const char* command, int rc) {
  if (rc) note("QMP %s failed: %s", command, qmp.last_error.c_str());
  return rc;
}

int QEMU_VM::floppy_media_change() {
  // The guest's drive caches what it read: a media change on the same node
  // makes it read the image again.
  return noted("floppy media change", qmp::reinsert_floppy(qmp, "fdd0", "fd0", qmp_timeout));
}

// Disk-only state: each qcow2 goes back to `tag`, and the guest boots from
// it. 0, or ERR_EXEC with the reason logged.
int QEMU_VM::restore_disks(const json& cfg, const std::string& tag) {
  json qcow2 = cfg.value("qcow2", json::array());
  for (const json& q : qcow2) {
    std::string out;
    if (!q.is_string()) continue;
    if (!exited_ok(
            run_tool({qemu_img_path, "snapshot", "-a", tag, q.get<std::string>()}, out, 600))) {
      wrapper_log("ERROR: restoring disk snapshot '%s' failed: %s", tag.c_str(),
                  first_line(out).c_str());
      return ERR_EXEC;
    }
  }
  wrapper_log("NOTE: the disk was restored from '%s'; the guest boots afresh (no memory state).",
              tag.c_str());
  return 0;
}

// The socket appears within milliseconds; QEMU ending first is a failed
// power-up whose reason is in its output.
int QEMU_VM::connect_to_new_qemu() {
  double deadline = mono_now() + connect_timeout;
  while (mono_now() < deadline) {
    reap();
    if (exited) {
      powerup_failed = true;
      return ERR_EXEC;
    }
    if (access(qmp_socket_path().c_str(), F_OK) == 0 &&
        qmp.connect(qmp_socket_path(), qmp_timeout) == 0) {
      chmod(qmp_socket_path().c_str(), 0600);
      return 0;
    }
    nap(0.01);
  }
  return ERR_TIMEOUT;
}

// A start that failed after QEMU was spawned: QEMU and the relay go, and
// QEMU's own output says why.
int QEMU_VM::failed_start(int rc) {
  if (child > 0) {
    kill(child, SIGKILL);
    while (waitpid(child, &exit_status, 0) < 0 && errno == EINTR) {
    }
    child = 0;
    exited = true;
  }
  qmp.disconnect();
  stop_relay();
  std::string log;
  read_text(log_path(), log);
  if (!log.empty())
    wrapper_log("QEMU output:\n%s", log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
  wrapper_log("VM failed to start.");
  vm_pid = 0;
  return rc;
}

int QEMU_VM::start() {
  wrapper_log("Starting VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  json cfg;
  int rc = load_config(cfg);
  if (rc) {
    wrapper_log("VM configuration '%s' cannot be read.", config_path().c_str());
    wrapper_log("VM failed to start.");
    return rc;
  }
  std::vector<std::string> argv;
  for (const json& s : cfg["argv"]) {
    if (s.is_string()) argv.push_back(s.get<std::string>());
  }
  if (!qemu_path.empty() && !argv.empty()) argv[0] = qemu_path;
  // A VM created by an earlier version writes its console without
  // appending, which cutting the file back would turn into a sparse file.
  for (std::string& arg : argv) {
    if (arg.compare(0, 13, "file,id=ser0,") == 0 && arg.find(",append=on") == std::string::npos)
      arg += ",append=on";
  }
  argv.push_back("-S");
  if (sandbox) {
    bool smbd = cfg.value("share", std::string()) == "smb";
    argv.insert(argv.end(), {"-sandbox", smbd ? SANDBOX_OPTIONS_WITH_SMBD : SANDBOX_OPTIONS});
  }
  std::vector<std::string> nodes = disk_nodes(cfg);
  bool memory = memory_checkpoints();

  mkdir((vm_dir() + "/Logs").c_str(), 0700);
  rename(log_path().c_str(), (log_path() + ".1").c_str());
  // A fresh console file of the wrapper's user alone, which QEMU opens as it
  // is; one made by QEMU would be open to others.
  unlink(serial_path().c_str());
  serial_fd.reset();
  make_private_file(serial_path());
  serial_offset = 0;
  serial_partial.clear();
  log_epoch = mono_now();
  unlink(qmp_socket_path().c_str());
  unlink(pid_file_path().c_str());

  std::string load_tag = pending_load_tag;
  bool saved = orvex_file_exists(saved_marker_path().c_str());
  if (saved) load_tag = SAVED_STATE_TAG;
  if (!load_tag.empty() && !memory) {
    if (restore_disks(cfg, load_tag)) {
      wrapper_log("VM failed to start.");
      return ERR_EXEC;
    }
    load_tag.clear();
  }

  own_quit = false;
  saved_written = false;
  shutdown_reason.clear();
  powerup_failed = false;
  leftover = false;
  double t0 = mono_now();
  rc = cfg.value("relay", false) ? start_relay() : 0;
  if (rc == 0) rc = spawn(argv);
  if (rc == 0) rc = connect_to_new_qemu();
  if (rc == 0 && !load_tag.empty()) {
    rc = qmp::snapshot_load(qmp, load_tag, nodes.empty() ? "hd0" : nodes[0], nodes, job_timeout);
    if (rc) {
      wrapper_log("ERROR: loading the VM state '%s' failed: %s", load_tag.c_str(),
                  qmp.last_error.c_str());
    } else {
      current_tag = load_tag == SAVED_STATE_TAG ? current_tag : load_tag;
    }
  }
  if (rc == 0 && job.enable_floppyio && cfg.value("floppy", false)) floppy_media_change();
  if (rc == 0) rc = noted("cont", qmp::cont(qmp, qmp_timeout));
  if (rc) return failed_start(rc);
  vm_pid = child;
  note("Process ID: %d", vm_pid);
  if (saved) unlink(saved_marker_path().c_str());
  pending_load_tag.clear();
  if (!load_tag.empty()) {
    wrapper_log("VM state '%s' loaded; the VM ran %.3f seconds after the start.", load_tag.c_str(),
                mono_now() - t0);
  }
  wrapper_log("Successfully started VM. (PID = '%d')", vm_pid);
  polled_state = VM_STATE::RUNNING;
  online = true;
  if (duty_percent < 100 || !cpu_cap_method.empty()) {
    int p = duty_percent;
    cpu_cap_method.clear();
    set_cpu_limit(p);
  }
  return 0;
}

int QEMU_VM::wait_offline() {
  // QEMU is gone within a fraction of a second of quit: short pauses, so a
  // quit or an abort is not held up for a whole second.
  double deadline = clock().now() + stop_timeout;
  for (;;) {
    poll(false);
    if (!online && !saving && polled_state != VM_STATE::CRASHED) return 0;
    if (clock().now() > deadline) return ERR_TIMEOUT;
    clock().sleep(0.02);
  }
}

int QEMU_VM::stop_or_poweroff(bool save_state) {
  wrapper_log(save_state ? "Stopping VM." : "Powering off VM.");
  bool stuck = polled_state == VM_STATE::CRASHED && process_alive();
  if (!online && !stuck) return 0;
  stop_duty_cycle();
  if (vm_pid > 0) kill(vm_pid, SIGCONT);
  int rc = 0;
  if (save_state && !stuck) {
    bool memory = memory_checkpoints();
    drop_snapshot_named(SAVED_STATE_TAG);
    noted("stop", qmp::stop(qmp, qmp_timeout));
    saving = true;
    rc = save_snapshot(SAVED_STATE_TAG, memory);
    saving = false;
    if (rc == 0) {
      if (atomic_write_file(saved_marker_path(), std::string(SAVED_STATE_TAG) + "\n"))
        rc = ERR_FWRITE;
      if (!memory) {
        wrapper_log(
            "NOTE: the saved state holds the disk only (shared directory over 9p); the guest "
            "boots afresh at the next start.");
      }
    }
  }
  if (rc == 0) {
    own_quit = true;
    int q = qmp::quit(qmp, qmp_timeout);
    if (q != 0 && q != ERR_READ) rc = q;
    if (rc == 0) {
      saved_written = save_state && !stuck;
      rc = wait_offline();
    }
  }
  if (rc == 0 && !online && polled_state != VM_STATE::CRASHED) {
    stop_relay();
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  rc = kill_after_failed_stop(save_state);
  if (rc == 0) {
    for (int i = 0; i < 100 && process_alive(); i++) clock().sleep(0.01);
    poll(false);
    stop_relay();
  }
  return rc;
}

int QEMU_VM::stop() { return stop_or_poweroff(true); }

int QEMU_VM::poweroff() { return stop_or_poweroff(false); }

int QEMU_VM::pause() {
  restore_vm_priority();
  int rc = noted("stop", qmp::stop(qmp, qmp_timeout));
  if (rc == 0) suspended = true;
  return rc;
}

int QEMU_VM::resume() {
  lower_vm_priority();
  int rc = noted("cont", qmp::cont(qmp, qmp_timeout));
  if (rc == 0) suspended = false;
  return rc;
}

}  // namespace qemu
