// Short restart delays for passing trouble: doubling per kind, reset by
// another kind or a clear, kept across processes in a slot file.
#include "support/passing_trouble.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"

namespace {

using tq_test::ScratchDir;

TEST(PassingTrouble, DelaysDoublePerKindAndStartAgainOnAnotherKindOrAClear) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.path() + "/retry";
  struct Step {
    const char* kind;  // null: clear
    int delay;
  };
  const std::vector<Step> steps = {
      {"twin run", 600},   {"twin run", 1200}, {"twin run", 2400}, {"busy port", 600},
      {"busy port", 1200}, {nullptr, 0},       {"busy port", 600}, {"twin run", 600},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].kind) {
      passing_trouble_clear(file);
      EXPECT_NE(access(file.c_str(), F_OK), 0) << "the clear leaves the file";
      continue;
    }
    EXPECT_EQ(passing_trouble_delay(steps[i].kind, file), steps[i].delay) << "step " << i;
  }
}

TEST(PassingTrouble, DelayStopsAtADay) {
  const std::vector<std::pair<int, int>> cases = {{1, 600},   {2, 1200},   {7, 38400},   {8, 76800},
                                                  {9, 86400}, {40, 86400}, {1000, 86400}};
  for (const auto& c : cases) EXPECT_EQ(passing_trouble_delay_for(c.first), c.second) << c.first;
}

// The count is read back from whatever the slot holds: a torn, foreign or
// linked file counts as no earlier exit, never as a huge count.
TEST(PassingTrouble, AFileThatIsNotOursCountsAsNoEarlierExit) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.path() + "/retry";
  struct Case {
    const char* what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"torn line", "3 twin"},
      {"negative count", "-5 twin run\n"},
      {"enormous count", "99999999999 twin run\n"},
      {"no count", "twin run\n"},
  };
  for (const Case& c : cases) {
    tq_test::write_file(file, c.content);
    EXPECT_EQ(passing_trouble_delay("twin run", file), 600) << c.what;
  }
  const std::string target = dir.path() + "/elsewhere";
  tq_test::write_file(target, "5 twin run\n");
  unlink(file.c_str());
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  EXPECT_EQ(passing_trouble_delay("twin run", file), 600) << "a link is not followed";
  EXPECT_EQ(tq_test::read_file(target), "5 twin run\n") << "the link's target is untouched";
}

}  // namespace
