// Starting a QEMU VM (its command line) and the lifecycle over QMP.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// QEMU's QMP socket appears within milliseconds of its start; QEMU ending
// first is a failed power-up whose reason is in its output.
int QEMU_VM::connect_qmp() {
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

// The memory state of a checkpoint or of the saved state: from its state
// file into a QEMU waiting for it (-incoming defer), else from the image's
// snapshot (checkpoints of earlier versions and the snapshot-save method).
int QEMU_VM::load_memory_state(const std::string& tag, const std::string& state,
                               const std::vector<std::string>& nodes) {
  int rc = state.empty()
               ? qmp::snapshot_load(qmp, tag, nodes.empty() ? "hd0" : nodes[0], nodes, job_timeout)
               : load_live_state(state);
  if (rc) {
    load_failed = true;
    load_error = qmp.last_error.empty() ? "QEMU ended while loading" : qmp.last_error;
    wrapper_log("ERROR: loading the VM state '%s' failed: %s", tag.c_str(), load_error.c_str());
  } else if (tag != SAVED_STATE_TAG) {
    current_tag = tag;
  }
  return rc;
}

// One QEMU process up to a running guest: spawned with -S, its QMP socket
// connected, the memory state loaded when one is due, the floppy's media
// changed, cont. On failure QEMU is gone again; load_failed tells a load that
// failed from a QEMU that did not come up.
int QEMU_VM::start_once(const std::vector<std::string>& argv, const std::string& load_tag,
                        const std::string& load_state, const std::vector<std::string>& nodes,
                        bool floppy_attached) {
  unlink(qmp_socket_path().c_str());
  unlink(pid_file_path().c_str());
  own_quit = false;
  saved_written = false;
  shutdown_reason.clear();
  powerup_failed = false;
  load_failed = false;
  leftover = false;
  int rc = use_relay ? start_relay() : 0;
  if (rc == 0) rc = spawn(argv);
  if (rc == 0) rc = connect_qmp();
  if (rc == 0 && !load_tag.empty()) rc = load_memory_state(load_tag, load_state, nodes);
  if (rc == 0 && floppy_attached) floppy_media_change();
  if (rc == 0) rc = noted("cont", qmp::cont(qmp, qmp_timeout));
  if (rc) {
    kill_child();
    qmp.disconnect();
    stop_relay();
  }
  return rc;
}

std::vector<std::string> QEMU_VM::start_command_line(const json& cfg, bool incoming) {
  std::vector<std::string> argv;
  for (const json& s : cfg["argv"]) {
    // Configurations of earlier versions powered the VM off at a guest
    // reboot.
    if (s.is_string() && s.get<std::string>() != "-no-reboot") argv.push_back(s.get<std::string>());
  }
  if (!qemu_path.empty() && !argv.empty()) argv[0] = qemu_path;
  // A VM created by an earlier version writes its console without
  // appending, which cutting the file back would turn into a sparse file.
  for (std::string& arg : argv) {
    if (arg.compare(0, 13, "file,id=ser0,") == 0 && arg.find(",append=on") == std::string::npos)
      arg += ",append=on";
  }
  argv.push_back("-S");
  // The memory state comes over QMP from a descriptor once QEMU is up.
  if (incoming) argv.insert(argv.end(), {"-incoming", "defer"});
  if (sandbox) {
    bool smbd = cfg.value("share", std::string()) == "smb";
    argv.insert(argv.end(), {"-sandbox", smbd ? SANDBOX_OPTIONS_WITH_SMBD : SANDBOX_OPTIONS});
  }
  return argv;
}

// The disks go back to snapshot `tag` before QEMU opens them.
int QEMU_VM::restore_disks(const json& cfg, const std::string& tag) {
  for (const json& q : cfg.value("qcow2", json::array())) {
    std::string out;
    if (!q.is_string()) continue;
    if (!exited_ok(
            run_tool({qemu_img_path, "snapshot", "-a", tag, q.get<std::string>()}, out, 600))) {
      wrapper_log("ERROR: restoring disk snapshot '%s' failed: %s", tag.c_str(),
                  first_line(out).c_str());
      return ERR_EXEC;
    }
  }
  return 0;
}

void QEMU_VM::reset_run_files() {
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
  reset_times.clear();
  boot_loop = false;
  qmp.forget_silence();
  qmp_silence_logged = false;
  watch_qmp_silence();
}

// What a start loads: the quit's saved state before a checkpoint's. A live
// checkpoint's disk snapshot, or a disk-only one, is applied here, while no
// QEMU has the image open; without memory states the guest then boots
// afresh. Non-zero when the disk could not be restored.
int QEMU_VM::choose_state_to_load(const json& cfg, bool memory, bool& saved, std::string& load_tag,
                                  std::string& load_state) {
  load_tag = pending_load_tag;
  load_state = pending_load_state;
  saved = orvex_file_exists(saved_marker_path().c_str());
  if (saved) {
    load_tag = SAVED_STATE_TAG;
    load_state = orvex_file_exists(state_file_path(SAVED_STATE_TAG).c_str())
                     ? state_file_path(SAVED_STATE_TAG)
                     : std::string();
  }
  if (load_tag.empty() || (memory && load_state.empty())) return 0;
  if (restore_disks(cfg, load_tag)) return ERR_EXEC;
  if (!memory) {
    wrapper_log("NOTE: the disk was restored from '%s'; the guest boots afresh (no memory state).",
                load_tag.c_str());
    load_tag.clear();
    load_state.clear();
  }
  return 0;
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
  // The disks' bases stay in the cache while this VM may read them.
  if ((rc = hold_bases(cfg)) != 0) {
    wrapper_log("VM failed to start.");
    return rc;
  }
  std::vector<std::string> nodes = disk_nodes(cfg);
  bool memory = memory_checkpoints();
  use_relay = cfg.value("relay", false);
  bool floppy_attached = job.enable_floppyio && cfg.value("floppy", false);
  reset_run_files();
  repair_after_unclean_end(cfg);

  std::string load_tag, load_state;
  bool saved = false;
  if (choose_state_to_load(cfg, memory, saved, load_tag, load_state)) {
    wrapper_log("VM failed to start.");
    return ERR_EXEC;
  }
  share_9p = cfg.value("share", "") == "9p";
  share_9p_device.clear();
  if (cfg.value("share", "") == "smb" && (rc = prepare_smb_rundir(cfg)) != 0) {
    wrapper_log("VM failed to start.");
    return rc;
  }

  double t0 = mono_now();
  std::vector<std::string> argv = start_command_line(cfg, !load_state.empty());
  rc = start_once(argv, load_tag, load_state, nodes, floppy_attached);
  if (rc && load_failed) {
    // QEMU may have died in the middle of the load for a reason of its own:
    // once more before the task is given up for now. The checkpoint stays.
    wrapper_log("Loading the VM state '%s' once more.", load_tag.c_str());
    rc = start_once(argv, load_tag, load_state, nodes, floppy_attached);
    if (rc && load_failed) {
      wrapper_log(
          "ERROR: the VM state '%s' could not be loaded twice (%s); it is kept, and the task "
          "will be tried again later.",
          load_tag.c_str(), load_error.c_str());
      host_trouble = "The VM's checkpoint could not be loaded.";
      return start_failed(ERR_RECOVERABLE);
    }
  }
  if (rc && powerup_failed) {
    // A forwarded port another program took after the check before the start.
    std::string log;
    read_text(log_path(), log);
    if (log.find("Could not set up host forwarding rule") != std::string::npos &&
        replace_busy_host_ports() == 0 && load_config(cfg) == 0) {
      argv = start_command_line(cfg, !load_state.empty());
      rc = start_once(argv, load_tag, load_state, nodes, floppy_attached);
    }
  }
  if (rc) return start_failed(rc);
  started(load_tag, saved, t0);
  return 0;
}

// QEMU's output into the task's log; the VM is not running.
int QEMU_VM::start_failed(int rc) {
  if (rc != ERR_RECOVERABLE) {
    std::string log;
    read_text(log_path(), log);
    if (!log.empty())
      wrapper_log("QEMU output:\n%s",
                  log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
    if (log.find("Cannot allocate memory") != std::string::npos ||
        log.find("cannot set up guest memory") != std::string::npos) {
      host_oom = true;
      wrapper_log(
          "ERROR: QEMU could not allocate the VM's %g MB of memory: the host is short of "
          "memory.",
          job.memory_size_mb > 0 ? job.memory_size_mb : 512.0);
    }
  }
  wrapper_log("VM failed to start.");
  vm_pid = 0;
  remove_smb_rundir();
  return rc;
}

void QEMU_VM::started(const std::string& load_tag, bool saved, double t0) {
  vm_pid = child;
  // Until QEMU ends cleanly: a later start repairs the disk of one that did
  // not (SIGKILL, a lost wrapper, a host crash).
  atomic_write_file(running_marker_path(), std::to_string(vm_pid) + "\n");
  note("Process ID: %d", vm_pid);
  if (saved) {
    unlink(saved_marker_path().c_str());
    unlink(state_file_path(SAVED_STATE_TAG).c_str());
  }
  pending_load_tag.clear();
  pending_load_state.clear();
  if (!load_tag.empty()) {
    wrapper_log("VM state '%s' loaded; the VM ran %.3f seconds after the start.", load_tag.c_str(),
                mono_now() - t0);
  }
  wrapper_log("Successfully started VM. (PID = '%d')", vm_pid);
  polled_state = VM_STATE::RUNNING;
  online = true;
  share_reached = false;
  share_smbd_seen = false;
  share_waited = 0;
  share_last_poll = 0;
  if (duty_percent < 100 || !cpu_cap_method.empty()) {
    int p = duty_percent;
    cpu_cap_method.clear();
    set_cpu_limit(p);
  }
}

// After an unclean end (a killed QEMU or wrapper) the image may hold
// clusters that nothing references any more; they are given back before
// the next QEMU opens it.
void QEMU_VM::repair_after_unclean_end(const json& cfg) {
  if (!orvex_file_exists(running_marker_path().c_str())) return;
  for (const json& q : cfg.value("qcow2", json::array())) {
    if (!q.is_string()) continue;
    std::string out;
    int status = run_tool({qemu_img_path, "check", "-r", "leaks", q.get<std::string>()}, out, 600);
    std::string last = out;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    wrapper_log("QEMU ended uncleanly before: repaired '%s' (qemu-img check -r leaks): %s",
                q.get<std::string>().c_str(),
                exited_ok(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 3)
                    ? first_line(out).c_str()
                    : ("failed: " + first_line(out)).c_str());
  }
  unlink(running_marker_path().c_str());
}

// smbd makes unix sockets under its state and lock directories, and a unix
// socket path has at most 108 bytes: they live in a short private
// directory outside the slot, made anew for each QEMU and removed when it
// ends. Its name is recorded in the VM folder, so that one a killed wrapper
// left is removed by the next start.
int QEMU_VM::prepare_smb_rundir(const json& cfg) {
  (void)cfg;
  remove_smb_rundir();
  std::string recorded;
  if (read_text(smb_rundir_record_path(), recorded)) {
    recorded = first_line(recorded);
    struct stat st;
    // Only a directory of ours with the name's form: the record is a slot
    // file, which the client or a guest's job could have changed.
    if (recorded.find("/tq-smb-") != std::string::npos && lstat(recorded.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      remove_tree(recorded);
    }
    unlink(smb_rundir_record_path().c_str());
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp && strlen(tmp) < 40 && tmp[0] == '/' ? tmp : "/tmp";
  std::string templ = base + "/tq-smb-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    wrapper_log("ERROR: cannot make the share's smbd directory under '%s': %s", base.c_str(),
                strerror(errno));
    return ERR_FOPEN;
  }
  smb_run_dir = buf.data();
  chmod(smb_run_dir.c_str(), 0700);
  mkdir((smb_run_dir + "/private").c_str(), 0700);
  mkdir((smb_run_dir + "/ncalrpc").c_str(), 0700);
  std::string slot;
  slot_directory(slot);
  std::string smb = slot + "/" + vm_dir() + "/smb";
  mkdir_p(smb, 0700);
  // smbd creates its log with the mode it likes; one made here keeps ours.
  make_private_file(smb + "/log.smbd");
  if (atomic_write_file(smb_rundir_record_path(), smb_run_dir + "\n", 0600) ||
      atomic_write_file(smb + "/smb.conf",
                        smb_conf_text(smb, smb_run_dir, slot + "/shared", effective_user_name()),
                        0600)) {
    wrapper_log("ERROR: cannot write the share's smb.conf.");
    remove_smb_rundir();
    return ERR_FWRITE;
  }
  return 0;
}

void QEMU_VM::remove_smb_rundir() {
  if (smb_run_dir.empty()) return;
  remove_tree(smb_run_dir);
  unlink(smb_rundir_record_path().c_str());
  smb_run_dir.clear();
}

// The guest is expected to mount the share soon after its boot, which
// starts the share's smbd below QEMU (and the connection keeps it). A guest
// that cannot reach it would run without ever writing a file there, until
// the client gave up: past the bound, the host's trouble is said and the run
// ends for now.
int QEMU_VM::nine_p_share_used() {
  json ret;
  if (share_9p_device.empty()) {
    int rc = qmp.execute("x-query-virtio", json(), ret, poll_qmp_timeout);
    if (rc == ERR_EXEC) return -1;  // a QEMU without the query
    if (rc) return 0;
    for (const json& d : ret.is_array() ? ret : json::array()) {
      if (d.is_object() && d.value("name", "") == "virtio-9p" && d.value("path", "") != "") {
        share_9p_device = d.value("path", "");
      }
    }
    if (share_9p_device.empty()) return -1;
  }
  // Any request of the guest (the mount's first) moves the ring's used index.
  int rc = qmp.execute("x-query-virtio-queue-status", {{"path", share_9p_device}, {"queue", 0}},
                       ret, poll_qmp_timeout);
  if (rc == ERR_EXEC) return -1;
  if (rc || !ret.is_object()) return 0;
  const json& used = ret.contains("used-idx") ? ret["used-idx"] : json();
  return used.is_number_unsigned() && used.get<unsigned>() > 0 ? 1 : 0;
}

void QEMU_VM::check_share_reached() {
  if (share_reached || !job.enable_shared_directory || (smb_run_dir.empty() && !share_9p)) return;
  // Only the time the guest ran counts (poll calls this while it runs).
  double t = mono_now();
  if (share_last_poll > 0) share_waited += std::min(t - share_last_poll, 5.0);
  share_last_poll = t;
  if (share_9p) {
    int used = nine_p_share_used();
    if (used < 0) {
      share_reached = true;
      note("this QEMU cannot tell whether the guest uses the 9p share (%s)",
           qmp.last_error.c_str());
    } else if (used > 0) {
      share_reached = true;
      note("the guest reached the shared folder (9p) after %.0f s", share_waited);
    } else if (share_waited > share_timeout && host_trouble.empty()) {
      wrapper_log(
          "ERROR: the guest did not reach the shared folder within %.0f seconds (it sent its 9p "
          "device no request).",
          share_timeout);
      host_trouble = "The VM's shared folder did not come up.";
    }
    return;
  }
  // Seen in two polls in a row: an smbd that dies at every connection is not
  // a share the guest can use.
  bool seen = vm_pid > 0 && descendant_named(vm_pid, "smbd");
  if (seen && share_smbd_seen) {
    share_reached = true;
    note("the guest reached the shared folder after %.0f s", share_waited);
    return;
  }
  share_smbd_seen = seen;
  if (share_waited > share_timeout && host_trouble.empty()) {
    wrapper_log(
        "ERROR: the guest did not reach the shared folder within %.0f seconds (its smbd %s); see "
        "%s/smb/log.smbd.",
        share_timeout, seen ? "keeps ending" : "never ran", vm_dir().c_str());
    host_trouble = "The VM's shared folder did not come up.";
  }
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
  if (qmp_lost() && process_alive()) {
    // Nothing but its pid can stop a QEMU whose QMP is silent; its last
    // checkpoint is what the next run restores.
    wrapper_log(
        "QEMU has not answered its QMP socket for %.0f seconds: ending it by its process "
        "id (%d).",
        mono_now() - qmp.silent_since(), vm_pid);
    rc = ERR_TIMEOUT;
  } else if (save_state && !stuck) {
    bool memory = memory_checkpoints();
    saving = true;
    rc = save_state_for_quit(memory);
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
    release_failed_save();
    remove_smb_rundir();
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  rc = kill_after_failed_stop(save_state);
  if (rc == 0) {
    for (int i = 0; i < 100 && process_alive(); i++) clock().sleep(0.01);
    poll(false);
    stop_relay();
    if (!process_alive()) release_failed_save();
  }
  remove_smb_rundir();
  return rc;
}

// The saved state of a quit, by the checkpoints' method, with the guest
// stopped first: nothing it does after the quit belongs to the state.
int QEMU_VM::save_state_for_quit(bool memory) {
  drop_snapshot_named(SAVED_STATE_TAG);
  unlink(state_file_path(SAVED_STATE_TAG).c_str());
  noted("stop", qmp::stop(qmp, qmp_timeout));
  if (memory && live_checkpoints()) {
    double paused = 0;
    int rc = live_save(SAVED_STATE_TAG, false, paused);
    if (rc == 0 || !give_up_live_checkpoints("the state is saved with snapshot-save.")) return rc;
  }
  return save_snapshot(SAVED_STATE_TAG, memory);
}

// Free space on the slot's file system is below `need_mb`.
bool QEMU_VM::host_disk_low(double need_mb) {
  struct statvfs fs;
  if (statvfs(".", &fs) != 0) return false;
  double free_mb = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1048576.0;
  return free_mb < need_mb;
}

// A memory checkpoint that failed on a full disk leaves the clusters of its
// memory state in the image, which a restart then finds still full. The
// disk-only snapshot taken just before it (the guest stood still in
// between) is applied, with discards passed to the file, which gives them
// back; then it goes.
void QEMU_VM::release_failed_save() {
  if (!undo_pending) return;
  undo_pending = false;
  json cfg;
  if (load_config(cfg)) return;
  for (const json& q : cfg.value("qcow2", json::array())) {
    if (!q.is_string()) continue;
    const std::string file = q.get<std::string>();
    std::string out;
    struct stat before, after;
    stat(file.c_str(), &before);
    int status = run_tool(
        {qemu_img_path, "snapshot", "--image-opts", "-a", UNDO_TAG,
         "driver=qcow2,file.driver=file,file.filename=" + opt_escape(file) + ",discard=unmap"},
        out, 600);
    if (!exited_ok(status)) {
      wrapper_log("WARNING: cannot give back the space of the failed checkpoint in '%s': %s",
                  file.c_str(), first_line(out).c_str());
      continue;
    }
    run_tool({qemu_img_path, "snapshot", "-d", UNDO_TAG, file}, out, 600);
    stat(file.c_str(), &after);
    wrapper_log("Gave back the space the failed checkpoint took in '%s' (%lld MB).", file.c_str(),
                static_cast<long long>((before.st_blocks - after.st_blocks) / 2048));
  }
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
