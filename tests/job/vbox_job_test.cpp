// The job description parser: defaults, every element, repetition, bools,
// port ranges, unexpected tokens, unsafe names and the file itself.
#include "job/vbox_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "support/error_numbers.h"

namespace {

// Runs each test in a fresh slot directory of its own.
class JobFile : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so dir_ is new each time too. If entering it fails,
  // the fatal assertion makes gtest skip the test body, and no vbox_job.xml is written into the
  // directory the runner started in.
  void SetUp() override { ASSERT_TRUE(dir_.enter()); }

  static void write_file(const char* name, const std::string& text) {
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
    // calling test runs on, with the failure recorded.
    ASSERT_TRUE(tq_test::write_file(name, text)) << name;
  }

  // Writes vbox_job.xml with `body` inside vbox_job and parses it into job;
  // the log lines are kept in log.
  int parse_body(const std::string& body) {
    // The body goes in raw, without escaping, so a caller that wants an ampersand in a value has
    // to write the entity itself.
    return parse_text("<vbox_job>" + body + "</vbox_job>");
  }

  // Works on the fixture's job as it stands: nothing is reset here, so a test that needs a clean
  // start assigns VBOX_JOB() first. The capture has to end before the return, since gtest allows
  // only one stderr capture at a time, and log then holds the lines of this parse alone.
  int parse_text(const std::string& text) {
    write_file("vbox_job.xml", text);
    testing::internal::CaptureStderr();
    int rc = job.parse();
    log = testing::internal::GetCapturedStderr();
    return rc;
  }

  // Searches the log of the last captured parse. Each search restarts one character after the
  // previous hit, and count("\n") gives the number of lines logged.
  int count(const std::string& needle) const {
    int n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) n++;
    return n;
  }

  // One object serves the whole test. parse() adds to what it already holds, so values and list
  // entries carry over from one parse to the next unless the test replaces the object.
  VBOX_JOB job;
  std::string log;
  tq_test::ScratchDir dir_{"job"};
};

// Checks the values a job has when its description says nothing. Most are empty, zero or false;
// the disk controller is ide with model PIIX4, and the checkpoint interval is 600.
void expect_defaults(const VBOX_JOB& j) {
  EXPECT_EQ("", j.os_name);
  EXPECT_EQ("ide", j.vm_disk_controller_type);
  EXPECT_EQ("PIIX4", j.vm_disk_controller_model);
  EXPECT_DOUBLE_EQ(0, j.memory_size_mb);
  for (bool b :
       {j.enable_vrel_dataformat, j.enable_isocontextualization, j.enable_cache_disk,
        j.enable_network, j.network_bridged_mode, j.enable_shared_directory, j.enable_floppyio,
        j.enable_remotedesktop, j.enable_mivo, j.enable_graphics_support,
        j.enable_vm_savestate_usage, j.disable_automatic_checkpoints, j.enable_host_loopback}) {
    EXPECT_FALSE(b);
  }
  EXPECT_DOUBLE_EQ(0, j.job_duration);
  EXPECT_EQ("", j.fraction_done_filename);
  EXPECT_EQ(0, j.pf_guest_port);
  EXPECT_EQ(0, j.pf_host_port);
  EXPECT_TRUE(j.port_forwards.empty());
  EXPECT_DOUBLE_EQ(600.0, j.minimum_checkpoint_interval);
  EXPECT_TRUE(j.copy_to_shared.empty());
  EXPECT_TRUE(j.trickle_trigger_files.empty());
  EXPECT_TRUE(j.intermediate_upload_files.empty());
  EXPECT_EQ("", j.completion_trigger_file);
  EXPECT_EQ("", j.temporary_exit_trigger_file);
}

}  // namespace

// Checks the defaults twice: first as the constructor leaves them, then after parsing an empty
// job, which must change nothing. The empty log also shows that the XML declaration does not count
// as an unexpected token.
TEST_F(JobFile, EmptyJobGivesDefaults) {
  expect_defaults(job);
  ASSERT_EQ(0, parse_text("<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n"));
  EXPECT_EQ("", log);
  expect_defaults(job);
}

// Pairs one element with a predicate on the parsed job. A predicate rather than an expected value
// lets strings, numbers, bools and lists share one table.
struct FieldCase {
  const char* element;
  std::function<bool(const VBOX_JOB&)> check;
};

TEST_F(JobFile, EveryElementSetsItsField) {
  // Each predicate is false for a default job, so a row passes only if its element was really
  // read. Some rows also pin down the reading of values: 0x10 is taken as hexadecimal and gives
  // 16, a bool written as 2 is true, and " done &amp; dusted " loses its outer spaces and has its
  // entity decoded to give "done & dusted".
  const FieldCase cases[] = {
      {"<os_name>Linux26_64</os_name>",
       [](const VBOX_JOB& j) { return j.os_name == "Linux26_64"; }},
      {"<vm_disk_controller_type>sata</vm_disk_controller_type>",
       [](const VBOX_JOB& j) { return j.vm_disk_controller_type == "sata"; }},
      {"<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>",
       [](const VBOX_JOB& j) { return j.vm_disk_controller_model == "IntelAhci"; }},
      {"<memory_size_mb>2048.5</memory_size_mb>",
       [](const VBOX_JOB& j) { return j.memory_size_mb == 2048.5; }},
      {"<job_duration>86400</job_duration>",
       [](const VBOX_JOB& j) { return j.job_duration == 86400; }},
      {"<minimum_checkpoint_interval>120</minimum_checkpoint_interval>",
       [](const VBOX_JOB& j) { return j.minimum_checkpoint_interval == 120; }},
      {"<fraction_done_filename>progress.txt</fraction_done_filename>",
       [](const VBOX_JOB& j) { return j.fraction_done_filename == "progress.txt"; }},
      {"<enable_vrel_dataformat/>", [](const VBOX_JOB& j) { return j.enable_vrel_dataformat; }},
      {"<enable_network>1</enable_network>", [](const VBOX_JOB& j) { return j.enable_network; }},
      {"<network_bridged_mode/>", [](const VBOX_JOB& j) { return j.network_bridged_mode; }},
      {"<enable_shared_directory/>", [](const VBOX_JOB& j) { return j.enable_shared_directory; }},
      {"<enable_floppyio/>", [](const VBOX_JOB& j) { return j.enable_floppyio; }},
      {"<enable_cache_disk/>", [](const VBOX_JOB& j) { return j.enable_cache_disk; }},
      {"<enable_isocontextualization/>",
       [](const VBOX_JOB& j) { return j.enable_isocontextualization; }},
      {"<enable_remotedesktop/>", [](const VBOX_JOB& j) { return j.enable_remotedesktop; }},
      {"<enable_mivo/>", [](const VBOX_JOB& j) { return j.enable_mivo; }},
      {"<enable_graphics_support/>", [](const VBOX_JOB& j) { return j.enable_graphics_support; }},
      {"<enable_vm_savestate_usage/>",
       [](const VBOX_JOB& j) { return j.enable_vm_savestate_usage; }},
      {"<disable_automatic_checkpoints>2</disable_automatic_checkpoints>",
       [](const VBOX_JOB& j) { return j.disable_automatic_checkpoints; }},
      {"<enable_host_loopback/>", [](const VBOX_JOB& j) { return j.enable_host_loopback; }},
      {"<pf_guest_port>80</pf_guest_port>",
       [](const VBOX_JOB& j) { return j.pf_guest_port == 80; }},
      {"<pf_host_port>0x10</pf_host_port>", [](const VBOX_JOB& j) { return j.pf_host_port == 16; }},
      {"<copy_to_shared>input.dat</copy_to_shared>",
       [](const VBOX_JOB& j) { return j.copy_to_shared == std::vector<std::string>{"input.dat"}; }},
      {"<trickle_trigger_file>trickle_1</trickle_trigger_file>",
       [](const VBOX_JOB& j) {
         return j.trickle_trigger_files == std::vector<std::string>{"trickle_1"};
       }},
      {"<completion_trigger_file> done &amp; dusted </completion_trigger_file>",
       [](const VBOX_JOB& j) { return j.completion_trigger_file == "done & dusted"; }},
      {"<temporary_exit_trigger_file>again</temporary_exit_trigger_file>",
       [](const VBOX_JOB& j) { return j.temporary_exit_trigger_file == "again"; }},
      {"<intermediate_upload_file>out/part1</intermediate_upload_file>",
       [](const VBOX_JOB& j) {
         // Besides the name, a new upload entry must start with both of its flags false.
         return j.intermediate_upload_files.size() == 1 &&
                j.intermediate_upload_files[0].file == "out/part1" &&
                !j.intermediate_upload_files[0].reported && !j.intermediate_upload_files[0].ignore;
       }},
      {"<port_forward><host_port>8080</host_port><guest_port>80</guest_port><is_remote/>"
       "</port_forward>",
       [](const VBOX_JOB& j) {
         // The stored rule has nports 0 because it stands for a single port pair; ranges are split
         // into separate rules during the parse, as PortForwardExpansion shows.
         return j.port_forwards.size() == 1 && j.port_forwards[0].host_port == 8080 &&
                j.port_forwards[0].guest_port == 80 && j.port_forwards[0].is_remote &&
                j.port_forwards[0].nports == 0;
       }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.element);
    // A fresh object per row keeps fields set by earlier rows from reaching this row's predicate.
    job = VBOX_JOB();
    ASSERT_EQ(0, parse_body(c.element));
    EXPECT_TRUE(c.check(job));
    EXPECT_EQ("", log);
  }
}

// An empty element means true, and otherwise the text is read as an integer where any nonzero
// value is true: 7 gives true, while 0x0 is hexadecimal zero and gives false.
TEST_F(JobFile, BoolForms) {
  struct Case {
    const char* element;
    bool value;
  } cases[] = {
      {"<enable_network/>", true},
      {"<enable_network>1</enable_network>", true},
      {"<enable_network>0</enable_network>", false},
      {"<enable_network>7</enable_network>", true},
      {"<enable_network>0x0</enable_network>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // Starts from the opposite value, so the parse has to write the field. With the default false
    // left in place, the rows expecting false would pass even if the element were ignored.
    job.enable_network = !c.value;
    ASSERT_EQ(0, parse_body(c.element));
    EXPECT_EQ(c.value, job.enable_network);
  }
}

// A repeated single-valued element keeps its last value, so memory_size_mb ends as 2, while the
// list elements append in document order. The elements are interleaved to show that other elements
// in between do not disturb a list.
TEST_F(JobFile, RepeatedElements) {
  ASSERT_EQ(0, parse_body("<completion_trigger_file>first</completion_trigger_file>"
                          "<copy_to_shared>a</copy_to_shared>"
                          "<memory_size_mb>1</memory_size_mb>"
                          "<trickle_trigger_file>t1</trickle_trigger_file>"
                          "<copy_to_shared>b</copy_to_shared>"
                          "<completion_trigger_file>second</completion_trigger_file>"
                          "<intermediate_upload_file>u1</intermediate_upload_file>"
                          "<trickle_trigger_file>t2</trickle_trigger_file>"
                          "<intermediate_upload_file>u2</intermediate_upload_file>"
                          "<memory_size_mb>2</memory_size_mb>"));
  EXPECT_EQ("second", job.completion_trigger_file);
  EXPECT_DOUBLE_EQ(2, job.memory_size_mb);
  // The extra parentheses keep the commas of the initializer list from being taken as separate
  // macro arguments.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), job.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), job.trickle_trigger_files);
  ASSERT_EQ(2u, job.intermediate_upload_files.size());
  EXPECT_EQ("u1", job.intermediate_upload_files[0].file);
  EXPECT_EQ("u2", job.intermediate_upload_files[1].file);

  // parse does not clear first; clear keeps the two lists it must keep.
  job.os_name = "kept";
  // An empty job sets no field, so the name assigned by hand must survive the parse.
  ASSERT_EQ(0, parse_body(""));
  EXPECT_EQ("kept", job.os_name);
  job.clear();
  EXPECT_EQ("", job.os_name);
  EXPECT_TRUE(job.intermediate_upload_files.empty());
  // These two lists outlive clear(), so clearing and parsing the same file again would append to
  // the old names. That is why tests wanting an empty job assign VBOX_JOB() and do not call
  // clear().
  EXPECT_EQ(2u, job.copy_to_shared.size());
  EXPECT_EQ(2u, job.trickle_trigger_files.size());
}

// A rule with nports n becomes n rules with both ports counted up together: host 500, guest 22 and
// nports 3 give 500/22, 501/23 and 502/24. An nports of 0 counts as one port, and a negative one
// gives no rule and no message. The last port is start + n - 1, so 65533 with 3 ends at 65535 and
// is kept, while 65534 with 3 would end at 65536 and the whole rule is dropped, not shortened.
TEST_F(JobFile, PortForwardExpansion) {
  struct Rule {
    int host, guest;
  };
  // The rows with values near the int limit are there for the range check itself: 2147483000 +
  // 2147483000 does not fit a 32-bit int, so a plain int sum could wrap and let the rule through.
  struct Case {
    const char* what;
    const char* children;
    std::vector<Rule> rules;
    const char* message;  // expected in the log, or "" for a silent parse
  } cases[] = {
      {"nports 0", "<host_port>500</host_port><guest_port>22</guest_port>", {{500, 22}}, ""},
      {"nports 1",
       "<nports>1</nports><host_port>500</host_port><guest_port>22</guest_port>",
       {{500, 22}},
       ""},
      {"nports 3",
       "<host_port>500</host_port><guest_port>22</guest_port><nports>3</nports>",
       {{500, 22}, {501, 23}, {502, 24}},
       ""},
      {"negative nports",
       "<host_port>500</host_port><guest_port>22</guest_port>"
       "<nports>-2</nports>",
       {},
       ""},
      {"last port 65535",
       "<host_port>65533</host_port><guest_port>1</guest_port>"
       "<nports>3</nports>",
       {{65533, 1}, {65534, 2}, {65535, 3}},
       ""},
      {"past 65535",
       "<host_port>65534</host_port><guest_port>22</guest_port>"
       "<nports>3</nports>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"guest past 65535",
       "<host_port>10</host_port><guest_port>65535</guest_port>"
       "<nports>2</nports>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"ports and nports near the int limit",
       "<host_port>2147483000</host_port><guest_port>2147483000</guest_port>"
       "<nports>2147483000</nports>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"huge nports",
       "<host_port>1000</host_port><guest_port>22</guest_port>"
       "<nports>2000000000</nports>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"host port too big",
       "<host_port>70000</host_port><guest_port>22</guest_port>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"negative guest port",
       "<host_port>7000</host_port><guest_port>-22</guest_port>",
       {},
       "ERROR: port forwarding rule outside the ports 1 to 65535 ignored"},
      {"no host port",
       "<guest_port>22</guest_port>",
       {},
       "VBOX_PORT_FORWARD::parse(): unspecified host port"},
      {"no guest port",
       "<host_port>22</host_port>",
       {},
       "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
      {"stray child",
       "<host_port>2</host_port><guest_port>3</guest_port><colour>x</colour>",
       {{2, 3}},
       "VBOX_PORT_FORWARD::parse(): element <colour> not understood; skipped whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job = VBOX_JOB();
    // is_remote comes first in every rule so that the loop below can check that it is copied to
    // each expanded rule. The result is 0 even for rules that are dropped: a bad rule costs only
    // itself, not the job.
    ASSERT_EQ(0, parse_body(std::string("<port_forward><is_remote>1</is_remote>") + c.children +
                            "</port_forward><pf_guest_port>9</pf_guest_port>"));
    // Fatal on a mismatch, because the loop below indexes port_forwards by the expected count.
    ASSERT_EQ(c.rules.size(), job.port_forwards.size());
    for (size_t i = 0; i < c.rules.size(); i++) {
      EXPECT_EQ(c.rules[i].host, job.port_forwards[i].host_port);
      EXPECT_EQ(c.rules[i].guest, job.port_forwards[i].guest_port);
      EXPECT_TRUE(job.port_forwards[i].is_remote);
      // The count is used up by the expansion: a rule with nports 3 is stored as three entries
      // that each carry 0.
      EXPECT_EQ(0, job.port_forwards[i].nports);
    }
    EXPECT_EQ(9, job.pf_guest_port);  // parsing goes on after the rule
    // An empty message is a demand for silence, not a missing check, so the row with the negative
    // nports must log nothing at all.
    if (*c.message) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
}

TEST_F(JobFile, UnexpectedTokens) {
  // Holds one of each kind: an unknown element, a known element whose text is not a number, an end
  // tag that matches nothing, and two loose texts. None of them makes the parse fail, and os_name
  // in the middle is still read.
  ASSERT_EQ(0, parse_body("<mystery>value</mystery> loose text <os_name>x</os_name>"
                          "<memory_size_mb>lots</memory_size_mb> more text </stray>"));
  // One line per element, never its text; stray text is counted, not shown.
  EXPECT_EQ(1, count("VBOX_JOB::parse(): element <mystery> not understood; skipped whole\n"));
  // A known element with an unreadable number gets the same message as an unknown one, and its
  // field keeps the default checked at the end.
  EXPECT_EQ(1,
            count("VBOX_JOB::parse(): element <memory_size_mb> not understood; skipped whole\n"));
  EXPECT_EQ(1, count("VBOX_JOB::parse(): unexpected end tag </stray> ignored\n"));
  EXPECT_EQ(1, count("VBOX_JOB::parse(): 2 stray text(s) outside any element skipped\n"));
  EXPECT_EQ(std::string::npos, log.find("value")) << log;
  EXPECT_EQ(std::string::npos, log.find("loose")) << log;
  // Two skipped elements, one end tag and one summary for both stray texts make four lines; a
  // fifth would mean something was reported twice.
  EXPECT_EQ(4, count("\n")) << log;
  EXPECT_EQ("x", job.os_name);
  EXPECT_DOUBLE_EQ(0, job.memory_size_mb);
}

TEST_F(JobFile, UnknownElementsAreSkippedWholeWithOneLine) {
  // A large unknown element (a project's own data, say) with thousands of
  // nested tags and texts: one line, and the elements after it still count.
  std::string big = "<project_data>";
  // Builds 5000 items with two nested elements each, so a parser that reported nested tags one by
  // one would log thousands of lines where one is expected.
  for (int i = 0; i < 5000; i++)
    big += "<item><name>n</name><value>" + std::to_string(i) + "</value></item>";
  big += "</project_data>";
  // The same block stands before and after os_name. The first copy shows that parsing resumes at
  // the right place, the second that skipping still works after a normal element.
  ASSERT_EQ(0, parse_body(big + "<os_name>after</os_name>" + big));
  // Only the start of the log is printed on failure, since a broken skip could produce a very long
  // one.
  EXPECT_EQ(2, count("\n")) << log.substr(0, 2000);
  EXPECT_EQ(2, count("element <project_data> not understood; skipped whole"));
  EXPECT_EQ("after", job.os_name);
}

// Texts such as nan or inf do read as numbers, so they are not reported as "not understood" the
// way "lots" is in UnexpectedTokens. They are replaced by the field's default, with one ERROR line
// naming the element, and the parse still succeeds.
TEST_F(JobFile, NumbersThatCannotBeRightAreReplaced) {
  struct Case {
    const char* element;
    const char* value;
    // Returns double for every field so that the int ports fit the same table; the lambdas capture
    // nothing and so convert to a plain function pointer.
    double (*field)(const VBOX_JOB&);
    double expected;
  } cases[] = {
      {"memory_size_mb", "nan", [](const VBOX_JOB& j) { return j.memory_size_mb; }, 0},
      {"memory_size_mb", "-512", [](const VBOX_JOB& j) { return j.memory_size_mb; }, 0},
      {"memory_size_mb", "inf", [](const VBOX_JOB& j) { return j.memory_size_mb; }, 0},
      {"minimum_checkpoint_interval", "nan",
       [](const VBOX_JOB& j) { return j.minimum_checkpoint_interval; }, 600},
      {"minimum_checkpoint_interval", "-1",
       [](const VBOX_JOB& j) { return j.minimum_checkpoint_interval; }, 600},
      {"minimum_checkpoint_interval", "infinity",
       [](const VBOX_JOB& j) { return j.minimum_checkpoint_interval; }, 600},
      {"job_duration", "nan", [](const VBOX_JOB& j) { return j.job_duration; }, 0},
      {"job_duration", "-inf", [](const VBOX_JOB& j) { return j.job_duration; }, 0},
      {"pf_host_port", "70000", [](const VBOX_JOB& j) { return double(j.pf_host_port); }, 0},
      {"pf_host_port", "-80", [](const VBOX_JOB& j) { return double(j.pf_host_port); }, 0},
      {"pf_guest_port", "65536", [](const VBOX_JOB& j) { return double(j.pf_guest_port); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " = " + c.value);
    job = VBOX_JOB();
    ASSERT_EQ(0, parse_body(std::string("<") + c.element + ">" + c.value + "</" + c.element + ">"));
    EXPECT_EQ(c.expected, c.field(job));
    EXPECT_EQ(1, count("ERROR: job description: " + std::string(c.element))) << log;
  }
  // Sound values pass silently; a negative duration is kept (the job ends at
  // its first pass) and says so.
  job = VBOX_JOB();
  // These sit on the edges of what is accepted: 65535 is the highest port, and an interval of 0
  // must pass without a message, unlike -1, which becomes 600.
  ASSERT_EQ(0, parse_body("<memory_size_mb>2048</memory_size_mb><pf_host_port>65535</pf_host_port>"
                          "<minimum_checkpoint_interval>0</minimum_checkpoint_interval>"));
  EXPECT_EQ("", log);
  EXPECT_EQ(2048, job.memory_size_mb);
  EXPECT_EQ(65535, job.pf_host_port);
  job = VBOX_JOB();
  ASSERT_EQ(0, parse_body("<job_duration>-5</job_duration>"));
  EXPECT_EQ(-5, job.job_duration);
  EXPECT_EQ(1, count("job_duration -5 is negative; the job ends at its first pass")) << log;
}

// The limit applies to the ports of all rules together, counted after expansion. Going past it
// fails the whole parse, unlike a single rule with bad ports, which is dropped while the parse
// goes on.
TEST_F(JobFile, ForwardedPortsAreBounded) {
  // The guest port is fixed at 1, so a range of n ends at guest port n. With nports 65535 both
  // ranges still end at 65535, so that row is refused for its count and not for a port out of
  // range.
  auto rule = [](int host, int nports) {
    return "<port_forward><host_port>" + std::to_string(host) +
           "</host_port><guest_port>1</guest_port><nports>" + std::to_string(nports) +
           "</nports></port_forward>";
  };
  struct Case {
    const char* what;
    std::string body;
    int rc;
    size_t stored;
  } cases[] = {
      {"one range at the bound", rule(1000, MAX_FORWARDED_PORTS), 0,
       static_cast<size_t>(MAX_FORWARDED_PORTS)},
      {"one range past it", rule(1000, MAX_FORWARDED_PORTS + 1), ERR_XML_PARSE, 0},
      {"two rules past it together", rule(1000, MAX_FORWARDED_PORTS) + rule(5000, 1), ERR_XML_PARSE,
       0},
      {"nports 65535", rule(1, 65535), ERR_XML_PARSE, 0},
  };
  std::string many;
  // An nports of 0 counts as one port, so this adds up to 100000 ports. The modulo keeps host
  // ports within 1 to 60000, and the repeats it causes are counted again, as the expected total in
  // the log shows.
  for (int i = 0; i < 100000; i++) many += rule(1 + i % 60000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job = VBOX_JOB();
    EXPECT_EQ(c.rc, parse_body(c.body));
    // A refused job keeps no rules at all: with two rules, the first fits the limit by itself and
    // is still not stored.
    EXPECT_EQ(c.stored, job.port_forwards.size());
    if (c.rc) {
      EXPECT_EQ(1, count("ERROR: job description forwards ")) << log;
      EXPECT_EQ(
          1, count("more than the " + std::to_string(MAX_FORWARDED_PORTS) + " a job may forward"))
          << log;
    }
  }
  job = VBOX_JOB();
  EXPECT_EQ(ERR_XML_PARSE, parse_body(many));
  EXPECT_TRUE(job.port_forwards.empty());
  EXPECT_EQ(1, count("ERROR: job description forwards 100000 ports")) << log;
}

TEST_F(JobFile, MalformedAndMissingFiles) {
  struct Case {
    const char* what;
    const char* text;
    int rc;
  } cases[] = {
      {"declaration and unclosed job", "<?xml version=\"1.0\"?>\n<vbox_job>\n", ERR_XML_PARSE},
      {"ends inside", "<vbox_job><os_name>x</os_name><port_forward><host_port>1", ERR_XML_PARSE},
      {"other document", "<job><os_name>x</os_name></job>", ERR_XML_PARSE},
      {"empty file", "", ERR_XML_PARSE},
      {"text first", "hello <vbox_job></vbox_job>", ERR_XML_PARSE},
  };
  // The job is not reset between rows, which does no harm as only the result code is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, parse_text(c.text));
  }
  // Fields read before the failure keep their values.
  parse_text("<vbox_job><os_name>early</os_name>");
  // An earlier row may have left "x" in os_name, so the different text shows that the value came
  // from this parse.
  EXPECT_EQ("early", job.os_name);

  unlink("vbox_job.xml");
  testing::internal::CaptureStderr();
  // Calls parse() directly because parse_text would write the file again. A missing file gives
  // ERR_FOPEN, whereas an existing but empty one gives ERR_XML_PARSE in the table above.
  EXPECT_EQ(ERR_FOPEN, job.parse());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("VBOX_JOB::parse(): can't open job file vbox_job.xml\n"))
      << log;
}

// A vbox_job.xml that holds only a soft_link element stands for the file it names, and the parse
// reads the job from there.
TEST_F(JobFile, SoftLinkedJobFile) {
  write_file("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
  write_file("vbox_job.xml", "<soft_link>real_job.xml</soft_link>\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, job.parse());
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ("Linked", job.os_name);

  write_file("vbox_job.xml", "<soft_link>gone.xml</soft_link>\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_FOPEN, job.parse());
  log = testing::internal::GetCapturedStderr();
  // The message names the link's target, the file that could not be opened, and not vbox_job.xml,
  // which does exist.
  EXPECT_NE(std::string::npos, log.find("can't open job file gone.xml\n")) << log;
}

// Each element that names a file refuses an empty name, an absolute path and a path with ".." as
// one of its components, even where the path would end inside the directory, as "a/.." does. One
// such name fails the parse as a whole.
TEST_F(JobFile, UnsafeSharedNamesAreRefused) {
  const char* elements[] = {"fraction_done_filename",      "copy_to_shared",
                            "trickle_trigger_file",        "completion_trigger_file",
                            "temporary_exit_trigger_file", "intermediate_upload_file"};
  const char* bad_names[] = {"", "/etc/passwd", "..", "../outside", "sub/../../x", "a/..", "//x"};
  for (const char* element : elements) {
    for (const char* name : bad_names) {
      SCOPED_TRACE(std::string(element) + " = '" + name + "'");
      job = VBOX_JOB();
      std::string e = std::string("<") + element + ">" + name + "</" + element + ">";
      // os_name follows the bad element, and the check below that it is still empty shows that
      // parsing stops at the bad name.
      EXPECT_EQ(ERR_XML_PARSE, parse_body(e + "<os_name>after</os_name>"));
      // The newline is part of the search, so for the empty name it checks that nothing follows
      // the colon and space.
      EXPECT_NE(std::string::npos,
                log.find(std::string("ERROR: unsafe file name in job description: ") + name + "\n"))
          << log;
      EXPECT_EQ("", job.os_name);
      EXPECT_TRUE(job.copy_to_shared.empty());
      EXPECT_TRUE(job.trickle_trigger_files.empty());
      EXPECT_TRUE(job.intermediate_upload_files.empty());
      EXPECT_EQ("", job.completion_trigger_file);
      EXPECT_EQ("", job.fraction_done_filename);
    }
  }
  // Self-closing form: an empty name.
  job = VBOX_JOB();
  EXPECT_EQ(ERR_XML_PARSE, parse_body("<completion_trigger_file/>"));

  // Dots alone are no reason to refuse: "..x", "a..b" and "x/..." have no component that is
  // exactly "..". Each name is tried on the check function itself and then through the parser.
  for (const char* good : {"a", "sub/dir/file", "..x", "a..b", "./here", "x/...", "dir/"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(is_safe_shared_name(good));
    job = VBOX_JOB();
    EXPECT_EQ(0, parse_body(std::string("<copy_to_shared>") + good + "</copy_to_shared>"));
    ASSERT_EQ(1u, job.copy_to_shared.size());
    // The name is stored as written: "./here" and "dir/" keep their prefix and trailing slash.
    EXPECT_EQ(good, job.copy_to_shared[0]);
  }
}

TEST_F(JobFile, CutOrCorruptedFilesNeverCrash) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<vbox_job>\n  <os_name>Linux26</os_name>\n"
      "  <memory_size_mb>512</memory_size_mb>\n  <enable_network/>\n"
      "  <copy_to_shared>in.dat</copy_to_shared>\n"
      "  <port_forward>\n    <host_port>8000</host_port>\n    <guest_port>80</guest_port>\n"
      "    <nports>2</nports>\n  </port_forward>\n"
      "  <intermediate_upload_file>out.dat</intermediate_upload_file>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n";
  // Length of the document up to and including the closing tag, without the final newline. Each
  // shorter prefix lacks at least the last ">", so all of them must fail; a prefix of exactly this
  // length would already be complete.
  const size_t end = doc.rfind("</vbox_job>") + strlen("</vbox_job>");
  for (size_t n = 0; n < end; n++) {
    job = VBOX_JOB();
    ASSERT_EQ(ERR_XML_PARSE, parse_text(doc.substr(0, n))) << n;
  }
  // Replaces one byte at a time, at every third position, with characters that matter to XML and
  // with a NUL and a 0xff byte. The std::string carries the NUL as ordinary data.
  for (size_t pos = 0; pos < doc.size(); pos += 3) {
    for (char c : {'<', '>', '/', '&', '\0', '\xff'}) {
      std::string bad = doc;
      bad[pos] = c;
      job = VBOX_JOB();
      int rc = parse_text(bad);
      // Damage inside a text can still leave a valid document, so both results are accepted; any
      // other code is a failure. The byte is printed as a number because some of them are not
      // printable.
      ASSERT_TRUE(rc == 0 || rc == ERR_XML_PARSE) << pos << " " << int(c);
      // The document asks for two ports and none of the replacement bytes is a digit, so damage
      // may lose rules but must not add any.
      ASSERT_LE(job.port_forwards.size(), 2u);
      for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        // A rule whose port was lost through the damage must be dropped, not stored with port 0.
        ASSERT_GE(pf.host_port, 1);
        ASSERT_GE(pf.guest_port, 1);
      }
    }
  }
}

namespace {

// The list the job check and the document rely on is the parser's: each name
// in it is taken, and a name outside it is not.
TEST_F(JobFile, ExposedElementNamesAreTheParsersOwn) {
  // The value 1 suits every child: a true flag, valid host and guest ports, and a range of one
  // port, so together they form a complete rule.
  std::string pf_children;
  for (const std::string& c : port_forward_element_names()) {
    pf_children += "<" + c + ">1</" + c + ">";
  }
  for (const std::string& name : vbox_job_element_names()) {
    SCOPED_TRACE(name);
    // For the other elements 1 works as text, number, bool and acceptable file name, so one body
    // serves them all. port_forward gets the children built above in its place.
    std::string body = name == "port_forward" ? "<port_forward>" + pf_children + "</port_forward>"
                                              : "<" + name + ">1</" + name + ">";
    EXPECT_EQ(parse_body(body), 0) << log;
    EXPECT_EQ(count("not understood"), 0) << log;
    // Appending an x makes a name outside the list. It is skipped with one message and the parse
    // still returns 0, so the count is what tells a known name from an unknown one.
    EXPECT_EQ(parse_body("<" + name + "x>1</" + name + "x>"), 0);
    EXPECT_EQ(count("not understood"), 1) << log;
  }
  // Compares the order as well as the names, so reordering the parser's list fails here too.
  EXPECT_EQ(port_forward_element_names(),
            (std::vector<std::string>{"is_remote", "host_port", "guest_port", "nports"}));
}

}  // namespace
