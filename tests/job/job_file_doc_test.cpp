// docs/job-file.md describes every element the parser knows, and no other:
// its "### `name`" headings under each "## Elements of" section are compared
// with the parser's own lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "job/vbox_job.h"

namespace {

// Section title ("vbox_job", "port_forward") -> the element headings in it.
std::map<std::string, std::vector<std::string>> documented_elements() {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/docs/job-file.md");
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    const std::string elements = "## Elements of ";
    if (line.rfind("## ", 0) == 0) {
      section = line.rfind(elements, 0) == 0 ? line.substr(elements.size()) : std::string();
      sections[section];
    } else if (!section.empty() && line.rfind("### `", 0) == 0 && line.back() == '`') {
      sections[section].push_back(line.substr(5, line.size() - 6));
    }
  }
  return sections;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(JobFileDocTest, DocumentListsExactlyTheParsersElements) {
  auto sections = documented_elements();
  ASSERT_TRUE(sections.count("vbox_job")) << "no \"## Elements of vbox_job\" in docs/job-file.md";
  ASSERT_TRUE(sections.count("port_forward"));
  EXPECT_EQ(sorted(sections["vbox_job"]), sorted(vbox_job_element_names()));
  EXPECT_EQ(sorted(sections["port_forward"]), sorted(port_forward_element_names()));
}

}  // namespace
