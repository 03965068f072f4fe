// Helpers the files of the QEMU backend share; not part of vm/'s interface.
#ifndef TQ_VM_QEMU_QEMU_UTIL_H
#define TQ_VM_QEMU_QEMU_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "vm/qemu/qemu_command_line.h"  // opt_escape

namespace qemu {

double mono_now();
void nap(double seconds);
bool read_text(const std::string& path, std::string& out);

// The first line of a text, for log lines that quote a tool's error.
std::string first_line(const std::string& text);

// Runs argv (argv[0] a path) with stdout and stderr merged into `output`,
// stdin on /dev/null; the exit status as from waitpid, or -1 when it could
// not run; killed at the deadline (ERR_TIMEOUT), and with the wrapper when
// that dies first.
int run_tool(const std::vector<std::string>& argv, std::string& output, double timeout);

bool exited_ok(int status);

// Removes a directory and everything in it without following links.
void remove_tree(const std::string& path);
void mkdir_p(const std::string& path, mode_t mode);
bool write_text(const std::string& path, const std::string& text);

// Makes `path` a file of mode 0600 (empty if it was not there), never
// through a link: for a file another program then opens, which would create
// it open to other users.
void make_private_file(const std::string& path);

// Whether the file system of `dir` takes user extended attributes.
bool has_user_xattrs(const std::string& dir);

// Appends to the VM log; QEMU appends to the same file, both with O_APPEND.
void append_file(const std::string& path, const std::string& text);

// The name smbd acts as for the guest. Read from /etc/passwd rather than
// through the name service, which a static binary cannot load.
std::string effective_user_name();

bool port_is_free(int port);
long snapshot_seconds(const std::string& tag);

// Milliseconds since `epoch` as VirtualBox's "HH:MM:SS.ffffff" log time.
std::string log_time(double epoch);

// The absolute path of a directory with every link resolved, or empty.
std::string real_path(const std::string& path);
// The arguments a process was started with, or none when it is gone.
std::vector<std::string> process_argv(long pid);
// A process's run state letter and parent, from /proc/PID/stat.
bool process_state(long pid, char& state, long& parent);
// Gone, or a zombie (which holds no files any more).
bool process_gone(long pid);
// Whether a process named `comm` runs below `ancestor` in the process tree.
bool descendant_named(pid_t ancestor, const char* comm);
// A tool's message that says the disk is full.
bool says_disk_full(const std::string& text);
// smbd on PATH, else where distributions and local installations put it.
std::string find_smbd();
// The share's smbd configuration: its log in `smb`, its state, lock, cache
// and private directories (with its unix sockets) in `run`. The guest logs
// on as the guest account, `user`, and acts as it. No "force user": for any
// `user` but root, its token would hold the unix-user SID while smbd maps
// the owner of `shared` (the guest account's uid) to the guest SID, so the
// owner's rights never apply and every create is refused; root passes all
// checks and never shows it.
std::string smb_conf_text(const std::string& smb, const std::string& run, const std::string& shared,
                          const std::string& user);

}  // namespace qemu

#endif
