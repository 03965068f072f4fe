// What a task records at every checkpoint so that a restarted wrapper can
// continue: the VM run time, the CPU time and the two host ports forwarded to
// the guest, in the slot file "vbox_checkpoint.xml". The first write also
// publishes the ports in "vbox_webapi.xml" and "vbox_remote_desktop.xml" for
// other programs in the slot; those two are never rewritten.
//
// Usage (slot directory is the current directory): `parse` once at start-up,
// set the ports, then `update` after every snapshot. Every file is replaced
// atomically (temporary file beside it, fsync, rename), so a crash during a
// checkpoint leaves the previous one intact.
#ifndef TQ_JOB_VBOX_CHECKPOINT_H
#define TQ_JOB_VBOX_CHECKPOINT_H

class VBOX_CHECKPOINT {
 public:
  double elapsed_time;  // seconds of VM run time
  double cpu_time;      // CPU seconds of the task
  int webapi_port;
  int remote_desktop_port;

  VBOX_CHECKPOINT();
  ~VBOX_CHECKPOINT();

  void clear();
  // 0, ERR_FOPEN without a checkpoint file, ERR_XML_PARSE when it is
  // malformed; fields read before a failure keep the values read.
  int parse();
  // Writes the checkpoint file and, when missing, the two port files.
  // Always 0: a file that cannot be written is skipped and the next write
  // tries again.
  int write();
  // Stores both times, then write.
  int update(double elapsed_time, double cpu_time);
};

#endif  // TQ_JOB_VBOX_CHECKPOINT_H
