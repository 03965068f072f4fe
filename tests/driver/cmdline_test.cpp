// Tests of the command-line settings.
#include "driver/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The defaults are what a command line without options must leave in the settings.
struct Expected {
  double trickle_period = 0;
  double ncpus_option = 0;
  double memory_option = 0;
  int vm_image_option = 0;
  bool register_only = false;
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  Expected want;
};

Expected with(double trickle, double ncpus, double memory, int image, bool reg) {
  return Expected{trickle, ncpus, memory, image, reg};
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

// Each row is parsed into fresh settings and all five fields are compared, so a row also shows
// that the options it does not name stay untouched. In {"--trickle", "--ncpus", "4"} the first
// option takes "--ncpus" as its value, which reads as 0, and the "4" left over is ignored, so
// ncpus_option stays 0 as well.
TEST(CmdlineTest, OptionsTable) {
  const Case cases[] = {
      {"none", {}, with(0, 0, 0, 0, false)},
      {"all",
       {"--trickle", "3600", "--ncpus", "2", "--memory_size_mb", "2048.5", "--vmimage", "3",
        "--register_only"},
       with(3600, 2, 2048.5, 3, true)},
      {"repeat keeps last", {"--trickle", "10", "--trickle", "20"}, with(20, 0, 0, 0, false)},
      {"joined value is no option", {"--trickle=60"}, with(0, 0, 0, 0, false)},
      {"case matters", {"--Trickle", "5", "--NCPUS", "4"}, with(0, 0, 0, 0, false)},
      {"unknown ignored", {"--frobnicate", "--ncpus", "4", "extra"}, with(0, 4, 0, 0, false)},
      {"value not a number", {"--trickle", "abc", "--vmimage", "x1"}, with(0, 0, 0, 0, false)},
      {"number prefix", {"--trickle", "1.5e2s", "--vmimage", "12abc"}, with(150, 0, 0, 12, false)},
      {"vmimage integer", {"--vmimage", "3.9"}, with(0, 0, 0, 3, false)},
      {"value that looks like an option", {"--trickle", "--ncpus", "4"}, with(0, 0, 0, 0, false)},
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
  }
}

}  // namespace
