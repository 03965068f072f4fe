// The wrapper's command-line settings.
#include "driver/cmdline.h"

#include <cstdlib>
#include <cstring>

namespace {

// Tells the parser where an option's value may come from: NONE refuses one, REQUIRED takes the
// next argument whatever it looks like, OPTIONAL takes it only if it does not start with a dash.
enum class VALUE { NONE, REQUIRED, OPTIONAL };

struct OPTION {
  const char* name;
  VALUE value;
  void (*apply)(WRAPPER_SETTINGS& s, const char* value);  // value null for VALUE::NONE
};

// Adding an entry here is enough for the parser to accept an option. The lambdas capture nothing,
// which lets them convert to plain function pointers. REQUIRED handlers may use `v` unchecked,
// because the parser calls them only with a real string; it can be empty, as in "--vmimage=",
// which atoi turns into 0.
const OPTION OPTIONS[] = {
    {"--trickle", VALUE::REQUIRED,
     [](WRAPPER_SETTINGS& s, const char* v) { s.trickle_period = atof(v); }},
    {"--ncpus", VALUE::REQUIRED,
     [](WRAPPER_SETTINGS& s, const char* v) { s.ncpus_option = atof(v); }},
    {"--memory_size_mb", VALUE::REQUIRED,
     [](WRAPPER_SETTINGS& s, const char* v) { s.memory_option = atof(v); }},
    {"--vmimage", VALUE::REQUIRED,
     [](WRAPPER_SETTINGS& s, const char* v) { s.vm_image_option = atoi(v); }},
    {"--hypervisor", VALUE::REQUIRED, [](WRAPPER_SETTINGS& s, const char* v) { s.hypervisor = v; }},
    {"--register_only", VALUE::NONE,
     [](WRAPPER_SETTINGS& s, const char*) { s.register_only = true; }},
    {"--help", VALUE::NONE, [](WRAPPER_SETTINGS& s, const char*) { s.show_help = true; }},
    {"-h", VALUE::NONE, [](WRAPPER_SETTINGS& s, const char*) { s.show_help = true; }},
    {"--version", VALUE::NONE, [](WRAPPER_SETTINGS& s, const char*) { s.show_version = true; }},
    {"--check-job", VALUE::OPTIONAL,
     [](WRAPPER_SETTINGS& s, const char* v) {
       s.check_job = true;
       // Null arrives when no directory followed; std::string cannot be assigned from a null
       // pointer, so it becomes the empty string.
       s.check_job_dir = v ? v : "";
     }},
};

}  // namespace

void parse_command_line(int argc, char** argv, WRAPPER_SETTINGS& settings) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const char* equals = strchr(arg, '=');
    // Only the part before the first equals sign is the name: "--vmimage=3" has a name length of 9
    // and the value "3".
    size_t name_length = equals ? static_cast<size_t>(equals - arg) : strlen(arg);
    const OPTION* option = nullptr;
    for (const OPTION& o : OPTIONS) {
      // Comparing the lengths first makes the match exact, so "--vm" is not taken for "--vmimage".
      if (strlen(o.name) == name_length && !strncmp(arg, o.name, name_length)) option = &o;
    }
    // A flag given a value, such as "--help=1", is kept whole as unknown and the flag is not set.
    // Stray words without a dash end up here too.
    if (!option || (equals && option->value == VALUE::NONE)) {
      settings.unknown.push_back(arg);
      continue;
    }
    if (option->value == VALUE::NONE) {
      option->apply(settings, nullptr);
    } else if (equals) {
      option->apply(settings, equals + 1);
    } else if (option->value == VALUE::REQUIRED) {
      // An option that needs a value but comes last has nothing to consume:
      // it is ignored rather than read past the end of argv.
      if (i + 1 < argc) option->apply(settings, argv[++i]);
    } else {
      // An optional value is the next argument unless that is an option.
      bool next_is_value = i + 1 < argc && argv[i + 1][0] != '-';
      // "--check-job --hypervisor qemu" leaves the directory empty and handles --hypervisor in the
      // next round. A directory whose name starts with a dash needs the equals form.
      option->apply(settings, next_is_value ? argv[++i] : nullptr);
    }
  }
}

// Returns a string literal, so the caller must not free it. The text is not built from OPTIONS: a
// new option has to be described here by hand.
const char* command_line_usage() {
  return "Usage: tanquil [OPTION...]\n"
         "       tanquil --check-job [DIR]\n"
         "\n"
         "Runs the work unit described by vbox_job.xml in the current directory (a task\n"
         "slot of the ORVEX client, or any folder for a standalone run) inside a virtual\n"
         "machine, and supervises it to its end. The log goes to stderr.txt there.\n"
         "\n"
         "Options (a value may also be given as --name=value):\n"
         "  --trickle SECONDS        send a trickle message with the elapsed time this often\n"
         "  --ncpus N                give the VM N processors (rounded up)\n"
         "  --memory_size_mb MB      accepted for compatibility; the job sets the memory\n"
         "  --vmimage N              use the disk image vm_image_N.vdi\n"
         "  --register_only          register or create the VM, do not start it\n"
         "  --hypervisor NAME        run under NAME (virtualbox or qemu), whatever the job says\n"
         "  --check-job [DIR]        check the job in DIR (default: the current directory)\n"
         "                           as a run would read it, create nothing, and exit 1\n"
         "                           on any problem\n"
         "  -h, --help               print this help and exit\n"
         "  --version                print the version and exit\n"
         "\n"
         "Environment:\n"
         "  TANQUIL_VBM_TIMEOUT       seconds any one VBoxManage command may run (600)\n"
         "  TANQUIL_QEMU              the QEMU emulator to run (qemu-system-x86_64)\n"
         "  TANQUIL_CHECKPOINT_OFFSET seconds the first checkpoint waits past its interval,\n"
         "                            instead of a random 0 to 599\n"
         "  VBOX_USER_HOME            VirtualBox's settings folder (~/.VirtualBox)\n"
         "\n"
         "The job file is described in docs/job-file.md and in tanquil(1).\n";
}
