// The task description the client writes into the slot as init_data.xml:
// identity of project, user and host, the task's names and resource limits,
// time already used by earlier runs, checkpoint period, the key of the shared
// message segment, the host description, preferences, proxy settings and the
// preferences of the project.
//
// Usage: `parse_init_data_file` fills an APP_INIT_DATA from an open file;
// `write_init_data` writes the same format. Copies (assignment, copy
// construction, `copy`) duplicate the project-preferences text, which the
// record owns. `orvex_resolve_logical_name` maps a logical file name of the
// slot to the physical one through a soft-link file.
//
// `authenticator` and the proxy user names and passwords are secrets: the
// parser never prints them; the writer writes them because the file carries
// them.
#ifndef TQ_INITDATA_APP_INIT_DATA_H
#define TQ_INITDATA_APP_INIT_DATA_H

#include <stdio.h>

#include <string>

#include "initdata/host_info.h"
#include "initdata/prefs.h"

struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The whole project_preferences element (start and end lines included) when
  // read from a file; heap text owned by the record, or null.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char orvex_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;  // seconds
  int shm_key;               // -1 selects the mapped file
  double wu_cpu_time;        // CPU seconds of earlier runs

  APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
  ~APP_INIT_DATA();

  // Back to the defaults; releases the project-preferences text.
  void clear();
  // Field-by-field copy; the project-preferences text is duplicated.
  void copy(const APP_INIT_DATA& other);
};

// 0, ERR_XML_PARSE, or the error of the preference parser or of reading the
// project preferences. Messages go to standard error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Always 0.
int write_init_data(FILE* f, const APP_INIT_DATA& aid);

// The physical name of a logical file name: the name itself when it is a
// symbolic link, a missing or unreadable file, or a regular file whose first
// line has no <soft_link> element; else the text of that element. 0, or
// ERR_NULL_POINTER for a null name.
int orvex_resolve_logical_name(const char* logical_name, std::string& physical_name);
int orvex_resolve_logical_name(const char* logical_name, char* physical_name, int len);

#endif  // TQ_INITDATA_APP_INIT_DATA_H
