// The wrapper's command-line settings and their parsing.
//
//   WRAPPER_SETTINGS settings;
//   parse_command_line(argc, argv, settings);
//   if (settings.show_help) fputs(command_line_usage(), stdout);
//
// An option with a value takes it from the next argument or after an equals
// sign in the same argument ("--trickle 60" and "--trickle=60" are the same);
// values are converted like atof/atoi without further checks; a repeated
// option keeps its last value; an option that needs a value but is the last
// argument is ignored. Arguments the parser does not know are kept in
// `unknown` (the client may pass options of a newer wrapper: they are logged,
// never fatal).
#ifndef TQ_DRIVER_CMDLINE_H
#define TQ_DRIVER_CMDLINE_H

#include <string>
#include <vector>

inline constexpr int TANQUIL_MAJOR_VERSION = 7;
inline constexpr int TANQUIL_MINOR_VERSION = 5;
inline constexpr int TANQUIL_RELEASE = 26163;

struct WRAPPER_SETTINGS {
  double trickle_period = 0;   // --trickle SECONDS; 0: no periodic trickles
  double ncpus_option = 0;     // --ncpus N
  double memory_option = 0;    // --memory_size_mb MB (kept, no effect)
  int vm_image_option = 0;     // --vmimage N: use vm_image_N.vdi
  bool register_only = false;  // --register_only
  std::string hypervisor;      // --hypervisor NAME: overrides the job description's
  // The actions that run instead of a task, before anything touches the
  // current directory or a hypervisor.
  bool show_help = false;     // --help, -h
  bool show_version = false;  // --version
  bool check_job = false;     // --check-job [DIR]
  std::string check_job_dir;  // its DIR; empty: the current directory
  std::vector<std::string> unknown;
};

void parse_command_line(int argc, char** argv, WRAPPER_SETTINGS& settings);

// The text --help prints: usage, every option, the environment it reads.
const char* command_line_usage();

#endif  // TQ_DRIVER_CMDLINE_H
