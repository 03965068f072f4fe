// What a task records at every checkpoint so that a restarted wrapper can
// continue: the VM run time, the CPU time and the two host ports forwarded to
// the guest, in the slot file "vbox_checkpoint.xml". The first write also
// publishes the ports in "vbox_webapi.xml" and "vbox_remote_desktop.xml" for
// other programs in the slot; those two are never rewritten.
//
// Usage (slot directory is the current directory): `parse` once at start-up,
// set the ports, then `update` after every snapshot. Every file is replaced
// atomically (temporary file beside it, fsync, rename), so a crash or a full
// disk during a checkpoint leaves the previous one intact; a non-zero result
// of `update` means the file on disk is still that previous checkpoint.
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
  // malformed; fields read before a failure keep the values read. A time
  // that is not finite or negative, or a port outside 0..65535, reads as 0
  // (logged). Times are written exactly, so what is written reads back equal.
  int parse();
  // Writes the checkpoint file and, when missing, the two port files. Each
  // file that cannot be written is logged with the reason and keeps its
  // previous contents (a missing port file is tried again next time); the
  // result is the first failure's atomic-writer error, 0 when all were
  // written.
  int write();
  // Stores both times, then write (its result).
  int update(double elapsed_time, double cpu_time);

 private:
  int parse_file();
};

#endif  // TQ_JOB_VBOX_CHECKPOINT_H
