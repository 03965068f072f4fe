// The wrapper's command-line settings and their parsing.
//
//   WRAPPER_SETTINGS settings;
//   parse_command_line(argc, argv, settings);
//
// Options are compared as whole arguments (so "--trickle=60" is no option);
// an option with a value consumes the next argument, converted like atof/atoi
// without further checks; unknown arguments are ignored; a repeated option
// keeps its last value; an option that needs a value but is the last argument
// is ignored.
#ifndef TQ_DRIVER_CMDLINE_H
#define TQ_DRIVER_CMDLINE_H

#include <string>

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
};

void parse_command_line(int argc, char** argv, WRAPPER_SETTINGS& settings);

#endif  // TQ_DRIVER_CMDLINE_H
