// Tests of the command-line settings.
#include "driver/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Expected {
  double trickle_period = 0;
  double ncpus_option = 0;
  double memory_option = 0;
  int vm_image_option = 0;
  bool register_only = false;
  std::vector<std::string> unknown = {};
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  Expected want;
};

Expected with(double trickle, double ncpus, double memory, int image, bool reg,
              std::vector<std::string> unknown = {}) {
  return Expected{trickle, ncpus, memory, image, reg, unknown};
}

// Parses args with one extra word placed right after argv[argc - 1] and a
// null after that, so that a parser that reads past argc picks the word up.
WRAPPER_SETTINGS parse(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"tanquil"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once words is complete, because growing the vector could move the
  // strings they point into.
  for (auto& w : words) argv.push_back(&w[0]);
  std::string beyond = "77";
  argv.push_back(&beyond[0]);
  argv.push_back(nullptr);
  WRAPPER_SETTINGS s;
  // The count leaves out the extra word: for {"--vmimage"} it is 2 and argv[2] is "77", so a
  // parser that read too far would give 77 where the table wants 0.
  parse_command_line(static_cast<int>(words.size()), argv.data(), s);
  return s;
}

TEST(CmdlineTest, OptionsTable) {
  const Case cases[] = {
      {"none", {}, with(0, 0, 0, 0, false)},
      {"all",
       {"--trickle", "3600", "--ncpus", "2", "--memory_size_mb", "2048.5", "--vmimage", "3",
        "--register_only"},
       with(3600, 2, 2048.5, 3, true)},
      {"repeat keeps last", {"--trickle", "10", "--trickle", "20"}, with(20, 0, 0, 0, false)},
      {"joined value", {"--trickle=60", "--vmimage=3"}, with(60, 0, 0, 3, false)},
      {"joined values of every option",
       {"--ncpus=2.5", "--memory_size_mb=100", "--trickle=1"},
       with(1, 2.5, 100, 0, false)},
      {"joined value may hold an equals sign", {"--trickle==5"}, with(0, 0, 0, 0, false)},
      {"joined empty value", {"--ncpus=", "--trickle", "4"}, with(4, 0, 0, 0, false)},
      {"flag takes no joined value",
       {"--register_only=1"},
       with(0, 0, 0, 0, false, {"--register_only=1"})},
      {"prefix of an option is unknown",
       {"--trick", "5", "--trickles=5"},
       with(0, 0, 0, 0, false, {"--trick", "5", "--trickles=5"})},
      {"case matters",
       {"--Trickle", "5", "--NCPUS", "4"},
       with(0, 0, 0, 0, false, {"--Trickle", "5", "--NCPUS", "4"})},
      {"unknown kept in order",
       {"--frobnicate", "--ncpus", "4", "extra"},
       with(0, 4, 0, 0, false, {"--frobnicate", "extra"})},
      {"value not a number", {"--trickle", "abc", "--vmimage", "x1"}, with(0, 0, 0, 0, false)},
      {"number prefix", {"--trickle", "1.5e2s", "--vmimage", "12abc"}, with(150, 0, 0, 12, false)},
      {"vmimage integer", {"--vmimage", "3.9"}, with(0, 0, 0, 3, false)},
      {"value that looks like an option",
       {"--trickle", "--ncpus", "4"},
       with(0, 0, 0, 0, false, {"4"})},
      {"trailing trickle", {"--ncpus", "2", "--trickle"}, with(0, 2, 0, 0, false)},
      {"trailing vmimage", {"--vmimage"}, with(0, 0, 0, 0, false)},
      {"trailing memory", {"--memory_size_mb"}, with(0, 0, 0, 0, false)},
      {"trailing ncpus keeps earlier", {"--ncpus", "3", "--ncpus"}, with(0, 3, 0, 0, false)},
      {"register_only takes no value",
       {"--register_only", "--vmimage", "2"},
       with(0, 0, 0, 2, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WRAPPER_SETTINGS s = parse(c.args);
    EXPECT_DOUBLE_EQ(s.trickle_period, c.want.trickle_period);
    EXPECT_DOUBLE_EQ(s.ncpus_option, c.want.ncpus_option);
    EXPECT_DOUBLE_EQ(s.memory_option, c.want.memory_option);
    EXPECT_EQ(s.vm_image_option, c.want.vm_image_option);
    EXPECT_EQ(s.register_only, c.want.register_only);
    EXPECT_EQ(s.unknown, c.want.unknown);
    EXPECT_FALSE(s.show_help || s.show_version || s.check_job);
  }
}

TEST(CmdlineTest, ActionsAndTheHypervisorTable) {
  struct Action {
    const char* name;
    std::vector<std::string> args;
    bool help, version, check;
    const char* check_dir;
    const char* hypervisor;
  } cases[] = {
      {"help", {"--help"}, true, false, false, "", ""},
      {"short help", {"-h"}, true, false, false, "", ""},
      {"version", {"--version"}, false, true, false, "", ""},
      {"help among options", {"--trickle", "5", "--help", "--version"}, true, true, false, "", ""},
      {"check here", {"--check-job"}, false, false, true, "", ""},
      {"check a folder", {"--check-job", "/tmp/job"}, false, false, true, "/tmp/job", ""},
      {"check a folder joined", {"--check-job=job"}, false, false, true, "job", ""},
      {"check before an option",
       {"--check-job", "--hypervisor", "qemu"},
       false,
       false,
       true,
       "",
       "qemu"},
      {"hypervisor joined", {"--hypervisor=qemu"}, false, false, false, "", "qemu"},
      {"hypervisor apart", {"--hypervisor", "virtualbox"}, false, false, false, "", "virtualbox"},
      {"hypervisor last wins",
       {"--hypervisor=qemu", "--hypervisor", "virtualbox"},
       false,
       false,
       false,
       "",
       "virtualbox"},
      {"help is no value of an option",
       {"--hypervisor", "--help"},
       false,
       false,
       false,
       "",
       "--help"},
  };
  for (const Action& c : cases) {
    SCOPED_TRACE(c.name);
    WRAPPER_SETTINGS s = parse(c.args);
    EXPECT_EQ(s.show_help, c.help);
    EXPECT_EQ(s.show_version, c.version);
    EXPECT_EQ(s.check_job, c.check);
    EXPECT_EQ(s.check_job_dir, c.check_dir);
    EXPECT_EQ(s.hypervisor, c.hypervisor);
  }
}

}  // namespace
