// The wrapper's command-line settings.
#include "driver/cmdline.h"

#include <cstdlib>
#include <cstring>

void parse_command_line(int argc, char** argv, WRAPPER_SETTINGS& settings) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // An option that needs a value but comes last has nothing to consume: it
    // is ignored rather than read past the end of argv.
    bool has_value = i + 1 < argc;
    if (!strcmp(arg, "--trickle")) {
      if (has_value) settings.trickle_period = atof(argv[++i]);
    } else if (!strcmp(arg, "--ncpus")) {
      if (has_value) settings.ncpus_option = atof(argv[++i]);
    } else if (!strcmp(arg, "--memory_size_mb")) {
      if (has_value) settings.memory_option = atof(argv[++i]);
    } else if (!strcmp(arg, "--vmimage")) {
      if (has_value) settings.vm_image_option = atoi(argv[++i]);
    } else if (!strcmp(arg, "--hypervisor")) {
      if (has_value) settings.hypervisor = argv[++i];
    } else if (!strcmp(arg, "--register_only")) {
      settings.register_only = true;
    }
  }
}
