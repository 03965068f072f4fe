// init_data.xml: parser rules, writer, full round trip, copies, malformed
// input, secrets, and logical-name resolution.
#include "initdata/app_init_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "support/error_numbers.h"
#include "support/xml.h"

namespace {

// Fixture that runs the parser and the writer on in-memory streams, so a document is a plain
// string going in and coming out. Real files are used just for logical names, which are looked up
// on disk.
class InitData : public testing::Test {
 protected:
  // The logical-name test creates and resolves bare relative names, so the scratch directory has
  // to be the current one before a test body runs.
  void SetUp() override { ASSERT_TRUE(dir_.enter()); }

  static void write_file(const char* name, const std::string& text) {
    ASSERT_TRUE(tq_test::write_file(name, text)) << name;
  }

  // Parses `text` as init_data.xml; standard error is kept in err.
  int parse(const std::string& text, APP_INIT_DATA& aid) {
    // The stream gets the exact length, so zero bytes inside a document reach the parser as data,
    // which the corruption test relies on. Mode "r" never writes to the buffer, which is why
    // casting away const is acceptable.
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(nullptr, f);
    if (!f) return -1;
    // Capturing spans just the parse call, so err holds that call's messages alone. Each capture
    // has to be ended before the next begins, and nothing may return between the two calls.
    testing::internal::CaptureStderr();
    int rc = parse_init_data_file(f, aid);
    err = testing::internal::GetCapturedStderr();
    // The parser leaves the stream open on success and on failure; closing it is the caller's job.
    fclose(f);
    return rc;
  }

  static std::string write(const APP_INIT_DATA& aid) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(0, write_init_data(f, aid));
    // open_memstream guarantees buf and len only after a flush or close, so the string is built
    // after fclose. The buffer then belongs to the caller, hence the free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }

  // Replaced by every call of parse, so it has to be checked before the next one.
  std::string err;
  tq_test::ScratchDir dir_{"initdata"};
};

// Works for char array members only, since sizeof of a pointer would give the pointer's size;
// project_preferences is a pointer and uses strdup instead. Text that is too long is cut and still
// terminated, and the "%s" keeps percent signs in it literal.
#define SET(field, text) snprintf(field, sizeof(field), "%s", text)

// Builds a record whose values differ from the parser's defaults, such as port 3128 against 80 or
// a CPU limit of 55 against 100, so an element that is lost on the way shows up as a difference.
// The numbers are also chosen to survive being printed with six decimals. A new field should get
// such a value here and a line in both the format test and the round-trip test.
APP_INIT_DATA full_record() {
  APP_INIT_DATA a;
  a.major_version = 7;
  a.minor_version = 24;
  a.release = 3;
  a.app_version = 726;
  SET(a.app_name, "vm_app");
  SET(a.symstore, "http://symbols.example/");
  SET(a.acct_mgr_url, "http://am.example/");
  // Heap memory, because the record owns this text and releases it. It is the content of the
  // element without the enclosing tags, which is what the writer expects.
  a.project_preferences = strdup("<color>red</color>\n");
  a.userid = 11;
  a.teamid = 12;
  a.hostid = 13;
  // Holds characters that need escaping in XML, so the writer must encode them and the parser must
  // restore them.
  SET(a.user_name, "Ann & <Bob>");
  SET(a.team_name, "Team \"Q\" & Co");
  SET(a.project_dir, "/var/lib/orvex/projects/p");
  SET(a.orvex_dir, "/var/lib/orvex");
  SET(a.wu_name, "wu_1");
  SET(a.result_name, "wu_1_0");
  SET(a.authenticator, "0123456789abcdef0123456789abcdef");
  a.slot = 4;
  a.client_pid = 4242;
  a.user_total_credit = 1000.5;
  a.user_expavg_credit = 10.25;
  a.host_total_credit = 500.75;
  a.host_expavg_credit = 5.5;
  a.resource_share_fraction = 0.25;
  a.host_info.p_ncpus = 8;
  SET(a.host_info.p_features, "fpu vmx");
  SET(a.host_info.domain_name, "host.example");
  a.host_info.coprocs.nvidia.count = 1;
  a.host_info.coprocs.nvidia.peak_flops = 1e12;
  a.host_info.coprocs.nvidia.available_ram = 1e9;
  // add takes the entry as it stands, so the fields are filled in first. The order of the three
  // calls fixes the indexes the round-trip test looks up: NVIDIA 1, ATI 2 and Intel 3, after the
  // entry that the list holds from the start.
  a.host_info.coprocs.add(a.host_info.coprocs.nvidia);
  a.host_info.coprocs.ati.count = 1;
  a.host_info.coprocs.ati.peak_flops = 2e12;
  a.host_info.coprocs.ati.available_ram = 2e9;
  a.host_info.coprocs.add(a.host_info.coprocs.ati);
  a.host_info.coprocs.intel_gpu.count = 1;
  a.host_info.coprocs.intel_gpu.peak_flops = 3e11;
  a.host_info.coprocs.intel_gpu.available_ram = 3e8;
  a.host_info.coprocs.add(a.host_info.coprocs.intel_gpu);
  a.proxy_info.use_http_proxy = true;
  SET(a.proxy_info.http_server_name, "proxy.example");
  a.proxy_info.http_server_port = 3128;
  SET(a.proxy_info.http_user_name, "pu");
  // The proxy password carries markup characters too, since it goes through the proxy record's own
  // writer and parser.
  SET(a.proxy_info.http_user_passwd, "pw&<");
  a.global_preferences.cpu_usage_limit = 55;
  a.global_preferences.max_bytes_sec_up = 1234;
  // Marks day 5 as present; the round-trip test looks at exactly that day.
  a.global_preferences.cpu_hours.set_day(5, 1, 2);
  a.starting_elapsed_time = 321.5;
  a.using_sandbox = true;
  a.vm_extensions_disabled = true;
  a.rsc_fpops_est = 1e13;
  a.rsc_fpops_bound = 1e14;
  a.rsc_memory_bound = 2e9;
  a.rsc_disk_bound = 1e10;
  a.computation_deadline = 1800000000;
  a.fraction_done_start = 0.1;
  a.fraction_done_end = 0.9;
  SET(a.gpu_type, "NVIDIA");
  a.gpu_device_num = 1;
  a.gpu_opencl_dev_index = 2;
  a.gpu_usage = 0.5;
  a.ncpus = 2;
  a.vbox_window = true;
  a.checkpoint_period = 600;
  a.shm_key = -1;
  a.wu_cpu_time = 123.25;
  return a;
}

}  // namespace

TEST_F(InitData, OnlyTheDocumentElementGivesDefaults) {
  APP_INIT_DATA a;
  // Preset to values that are not defaults, so that finding 0 afterwards proves the parser resets
  // the record and does not just leave absent elements alone.
  a.slot = 9;
  a.checkpoint_period = 300;
  ASSERT_EQ(0, parse("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n", a));
  EXPECT_EQ("", err);
  EXPECT_EQ(0, a.slot);
  EXPECT_DOUBLE_EQ(0, a.fraction_done_start);
  // Several defaults are not zero: the fraction range ends at 1, both GPU indexes are -1, the
  // proxy port is 80 and the CPU limit 100. Clearing the record bytewise would break them.
  EXPECT_DOUBLE_EQ(1, a.fraction_done_end);
  EXPECT_EQ(-1, a.gpu_device_num);
  EXPECT_EQ(-1, a.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(0, a.checkpoint_period);
  EXPECT_EQ(nullptr, a.project_preferences);
  EXPECT_EQ(80, a.proxy_info.http_server_port);
  EXPECT_DOUBLE_EQ(100, a.global_preferences.cpu_usage_limit);
  // The coprocessor list is never empty: one entry is there before any coprocessor is read, so
  // parsed ones start at index 1.
  EXPECT_EQ(1, a.host_info.coprocs.n_rsc);
}

TEST_F(InitData, StructuralErrors) {
  // The message is searched for anywhere in standard error, so whatever precedes the colon is left
  // open. Stray text is the one case that is reported and still succeeds: "hello there" is counted
  // as 11 bytes, and the elements after it are read.
  struct Case {
    const char* what;
    const char* text;
    int rc;
    const char* message;  // in standard error
  } cases[] = {
      {"other first element", "<init><slot>1</slot></init>", ERR_XML_PARSE,
       ": no start tag in app init data\n"},
      {"empty file", "", ERR_XML_PARSE, ": no start tag in app init data\n"},
      {"no end tag", "<app_init_data><slot>3</slot>", ERR_XML_PARSE,
       ": parse_init_data_file: no end tag\n"},
      {"stray text", "<app_init_data>hello there<slot>3</slot></app_init_data>", 0,
       ": unexpected text in init_data.xml: 11 bytes skipped\n"},
      {"preferences without end", "<app_init_data><project_preferences>\n<a>1</a>\n", ERR_XML_PARSE,
       ""},
      {"bad preferences", "<app_init_data><global_preferences><cpu_usage_limit>1", ERR_XML_PARSE,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    APP_INIT_DATA a;
    a.slot = 77;
    EXPECT_EQ(c.rc, parse(c.text, a));
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    // Holds for the unfinished preferences as well: text gathered before the input ran out must be
    // released and not left in the record.
    EXPECT_EQ(nullptr, a.project_preferences);
  }
  // Without a start tag the record is untouched; after it, what was read stays.
  APP_INIT_DATA a;
  a.slot = 77;
  parse("<init></init>", a);
  // The reset happens once the start tag has been seen. A document that is refused earlier leaves
  // the caller's values, here 77, in place.
  EXPECT_EQ(77, a.slot);
  parse("<app_init_data><slot>3</slot>", a);
  // The missing end tag makes the call fail, yet the slot read before it remains. A caller must go
  // by the return code and not by the record's contents.
  EXPECT_EQ(3, a.slot);
}

TEST_F(InitData, ElementRules) {
  APP_INIT_DATA a;
  std::string long_name(300, 'n');
  ASSERT_EQ(0, parse("<app_init_data>\n"
                     "<user_name>A &amp;amp; B</user_name>\n"
                     "<team_name>T &amp;lt;1&amp;gt;</team_name>\n"
                     "<app_name>A &amp;amp; B</app_name>\n"
                     "<foo><bar>1</bar><slot>8</slot></foo>\n"
                     "<symstore>" +
                         long_name +
                         "</symstore>\n"
                         "<slot>seven</slot>\n"
                         "<hostid>5</hostid>\n"
                         "<vbox_window/>\n"
                         "<using_sandbox>0</using_sandbox>\n"
                         "<shm_key>-1</shm_key>\n"
                         "<fraction_done_end>0.5</fraction_done_end>\n"
                         "<gpu_type>" +
                         std::string(70, 'g') +
                         "</gpu_type>\n"
                         "</app_init_data>\n",
                     a));
  EXPECT_EQ("", err);  // unknown elements are skipped silently
  // User and team names are decoded twice, the application name once. "A &amp;amp; B" becomes "A
  // &amp; B" on the first pass, which is where app_name stops, and "A & B" on the second. The team
  // name goes from "T &lt;1&gt;" to "T <1>" in the same way.
  EXPECT_STREQ("A & B", a.user_name);
  EXPECT_STREQ("T <1>", a.team_name);
  EXPECT_STREQ("A &amp; B", a.app_name);
  EXPECT_EQ(0, a.slot);          // neither the nested slot nor the bad number
  // An overlong value is dropped and not cut, so a shortened URL can never be mistaken for the
  // real one.
  EXPECT_STREQ("", a.symstore);  // too long: the element fails, the file does not
  EXPECT_EQ(5, a.hostid);
  // An element without content counts as true for a flag, while an explicit 0 is false.
  EXPECT_TRUE(a.vbox_window);
  EXPECT_FALSE(a.using_sandbox);
  EXPECT_EQ(-1, a.shm_key);
  EXPECT_DOUBLE_EQ(0.5, a.fraction_done_end);
  // The 70 characters do not fit this field either. Limits follow each field's own size, so this
  // one fails at a length that symstore's 300 says nothing about.
  EXPECT_STREQ("", a.gpu_type);
}

TEST_F(InitData, AppNameOf300CharactersFailsAlone) {
  APP_INIT_DATA a;
  // wu_name directly follows the failing element on the same line. Reading it proves that the
  // parser skips the whole long value and picks up at the next tag.
  ASSERT_EQ(0, parse("<app_init_data><app_name>" + std::string(300, 'x') +
                         "</app_name><wu_name>w</wu_name></app_init_data>",
                     a));
  EXPECT_STREQ("", a.app_name);
  EXPECT_STREQ("w", a.wu_name);
}

TEST_F(InitData, ProjectPreferencesKeepTheirLines) {
  APP_INIT_DATA a;
  ASSERT_EQ(0, parse("<app_init_data>\n<project_preferences>\n<color>red</color>\n"
                     "</project_preferences>\n<slot>2</slot>\n</app_init_data>\n",
                     a));
  ASSERT_NE(nullptr, a.project_preferences);
  // The parser puts the element's tags back around the raw content and adds a newline after the
  // opening tag. The content here already begins with a newline, so the result has two in a row.
  EXPECT_STREQ("<project_preferences>\n\n<color>red</color>\n</project_preferences>\n",
               a.project_preferences);
  EXPECT_EQ(2, a.slot);

  // A second element replaces the first (ASan reports a leak otherwise).
  ASSERT_EQ(0, parse("<app_init_data><project_preferences>a\n</project_preferences>\n"
                     "<project_preferences>b\n</project_preferences>\n</app_init_data>\n",
                     a));
  // Here the content starts right after the tag, so only the added newline appears.
  EXPECT_STREQ("<project_preferences>\nb\n</project_preferences>\n", a.project_preferences);
}

TEST_F(InitData, WriterFormat) {
  APP_INIT_DATA a;
  a.shm_key = -1;
  const std::string doc = write(a);
  // Finding the text at position 0 ties it to the start of the document. Numbers are written even
  // when they are zero, in this fixed order.
  EXPECT_EQ(0u, doc.find("<app_init_data>\n<major_version>0</major_version>\n"
                         "<minor_version>0</minor_version>\n<release>0</release>\n"
                         "<app_version>0</app_version>\n<userid>0</userid>\n"
                         "<teamid>0</teamid>\n<hostid>0</hostid>\n<shm_key>-1</shm_key>\n"
                         "<slot>0</slot>\n"));
  // Text fields that are not set leave no element at all, unlike the numbers above.
  for (const char* absent : {"<app_name>", "<symstore>", "<acct_mgr_url>", "<project_preferences>",
                             "<team_name>", "<user_name>", "<authenticator>", "<wu_name>"}) {
    EXPECT_EQ(std::string::npos, doc.find(absent)) << absent;
  }
  const std::string tail = "</global_preferences>\n</app_init_data>\n";
  // The last occurrence has to begin exactly tail.size() bytes before the end, which means the
  // document ends with this text and nothing follows.
  EXPECT_EQ(doc.size() - tail.size(), doc.rfind(tail));
  EXPECT_NE(std::string::npos, doc.find("<vbox_window>0</vbox_window>\n<host_info>\n"));
  EXPECT_NE(std::string::npos, doc.find("</host_info>\n<proxy_info>\n"));
  EXPECT_NE(std::string::npos, doc.find("</proxy_info>\n<global_preferences>\n"));

  APP_INIT_DATA b = full_record();
  const std::string full = write(b);
  // Character for character; the nested records follow in their own format
  // (checked by their own tests), then the end tag.
  MFILE nested;
  // Collects what the nested records write by themselves, so the expected document need not spell
  // out formats that belong to other classes.
  IO_STREAM out;
  out.attach_memory_file(&nested);
  // The order of the three calls and the two flags must match what write_init_data does; otherwise
  // the comparison fails although each record is written correctly.
  b.host_info.write(out, true, true);
  b.proxy_info.write(out);
  b.global_preferences.write(out);
  // Only & and < are escaped: the > after Bob and the quotes around Q stay as they are.
  // Floating-point fields are printed with six decimals and no exponent, so 1e13 appears as
  // 10000000000000.000000, and ncpus, being one of them, as 2.000000.
  EXPECT_EQ(std::string("<app_init_data>\n"
                        "<major_version>7</major_version>\n"
                        "<minor_version>24</minor_version>\n"
                        "<release>3</release>\n"
                        "<app_version>726</app_version>\n"
                        "<userid>11</userid>\n"
                        "<teamid>12</teamid>\n"
                        "<hostid>13</hostid>\n"
                        "<app_name>vm_app</app_name>\n"
                        "<symstore>http://symbols.example/</symstore>\n"
                        "<acct_mgr_url>http://am.example/</acct_mgr_url>\n"
                        "<project_preferences>\n"
                        "<color>red</color>\n"
                        "</project_preferences>\n"
                        "<team_name>Team \"Q\" &amp; Co</team_name>\n"
                        "<user_name>Ann &amp; &lt;Bob></user_name>\n"
                        "<project_dir>/var/lib/orvex/projects/p</project_dir>\n"
                        "<orvex_dir>/var/lib/orvex</orvex_dir>\n"
                        "<authenticator>0123456789abcdef0123456789abcdef</authenticator>\n"
                        "<wu_name>wu_1</wu_name>\n"
                        "<result_name>wu_1_0</result_name>\n"
                        "<shm_key>-1</shm_key>\n"
                        "<slot>4</slot>\n"
                        "<client_pid>4242</client_pid>\n"
                        "<wu_cpu_time>123.250000</wu_cpu_time>\n"
                        "<starting_elapsed_time>321.500000</starting_elapsed_time>\n"
                        "<using_sandbox>1</using_sandbox>\n"
                        "<vm_extensions_disabled>1</vm_extensions_disabled>\n"
                        "<user_total_credit>1000.500000</user_total_credit>\n"
                        "<user_expavg_credit>10.250000</user_expavg_credit>\n"
                        "<host_total_credit>500.750000</host_total_credit>\n"
                        "<host_expavg_credit>5.500000</host_expavg_credit>\n"
                        "<resource_share_fraction>0.250000</resource_share_fraction>\n"
                        "<checkpoint_period>600.000000</checkpoint_period>\n"
                        "<fraction_done_start>0.100000</fraction_done_start>\n"
                        "<fraction_done_end>0.900000</fraction_done_end>\n"
                        "<gpu_type>NVIDIA</gpu_type>\n"
                        "<gpu_device_num>1</gpu_device_num>\n"
                        "<gpu_opencl_dev_index>2</gpu_opencl_dev_index>\n"
                        "<gpu_usage>0.500000</gpu_usage>\n"
                        "<ncpus>2.000000</ncpus>\n"
                        "<rsc_fpops_est>10000000000000.000000</rsc_fpops_est>\n"
                        "<rsc_fpops_bound>100000000000000.000000</rsc_fpops_bound>\n"
                        "<rsc_memory_bound>2000000000.000000</rsc_memory_bound>\n"
                        "<rsc_disk_bound>10000000000.000000</rsc_disk_bound>\n"
                        "<computation_deadline>1800000000.000000</computation_deadline>\n"
                        "<vbox_window>1</vbox_window>\n") +
                std::string(nested.buf, nested.len) + "</app_init_data>\n",
            full);
  // These four elements are part of the comparison above as well; checked alone, they point at the
  // broken one without a search through the whole document.
  EXPECT_NE(std::string::npos, full.find("<user_name>Ann &amp; &lt;Bob></user_name>\n"));
  EXPECT_NE(std::string::npos,
            full.find("<project_preferences>\n<color>red</color>\n</project_preferences>\n"));
  EXPECT_NE(std::string::npos,
            full.find("<authenticator>0123456789abcdef0123456789abcdef</authenticator>\n"));
  EXPECT_NE(std::string::npos, full.find("<wu_cpu_time>123.250000</wu_cpu_time>\n"));
}

TEST_F(InitData, FullRoundTrip) {
  const APP_INIT_DATA e = full_record();
  const std::string doc = write(e);
  APP_INIT_DATA g;
  ASSERT_EQ(0, parse(doc, g)) << err;
  EXPECT_EQ("", err);
  EXPECT_EQ(e.major_version, g.major_version);
  EXPECT_EQ(e.minor_version, g.minor_version);
  EXPECT_EQ(e.release, g.release);
  EXPECT_EQ(e.app_version, g.app_version);
  EXPECT_STREQ(e.app_name, g.app_name);
  EXPECT_STREQ(e.symstore, g.symstore);
  EXPECT_STREQ(e.acct_mgr_url, g.acct_mgr_url);
  // The writer takes the element's content; the parser keeps the element.
  EXPECT_STREQ("<project_preferences>\n\n<color>red</color>\n</project_preferences>\n",
               g.project_preferences);
  EXPECT_EQ(e.userid, g.userid);
  EXPECT_EQ(e.teamid, g.teamid);
  EXPECT_EQ(e.hostid, g.hostid);
  // The second decoding pass does no harm here: "Ann &amp; &lt;Bob>" becomes "Ann & <Bob>" on the
  // first, and that holds no entity for another pass to change.
  EXPECT_STREQ(e.user_name, g.user_name);
  EXPECT_STREQ(e.team_name, g.team_name);
  EXPECT_STREQ(e.project_dir, g.project_dir);
  EXPECT_STREQ(e.orvex_dir, g.orvex_dir);
  EXPECT_STREQ(e.wu_name, g.wu_name);
  EXPECT_STREQ(e.result_name, g.result_name);
  EXPECT_STREQ(e.authenticator, g.authenticator);
  EXPECT_EQ(e.slot, g.slot);
  EXPECT_EQ(e.client_pid, g.client_pid);
  // Six decimals are enough for 1000.5 and the other values used. A much smaller number such as
  // 1e-9 would be written as 0.000000 and come back as zero.
  EXPECT_DOUBLE_EQ(e.user_total_credit, g.user_total_credit);
  EXPECT_DOUBLE_EQ(e.user_expavg_credit, g.user_expavg_credit);
  EXPECT_DOUBLE_EQ(e.host_total_credit, g.host_total_credit);
  EXPECT_DOUBLE_EQ(e.host_expavg_credit, g.host_expavg_credit);
  EXPECT_DOUBLE_EQ(e.resource_share_fraction, g.resource_share_fraction);
  EXPECT_EQ(e.host_info.p_ncpus, g.host_info.p_ncpus);
  EXPECT_STREQ(e.host_info.p_features, g.host_info.p_features);
  EXPECT_STREQ(e.host_info.domain_name, g.host_info.domain_name);
  // The entry present from the start plus the three that were added. Fatal on failure, because the
  // next lines index up to 3.
  ASSERT_EQ(4, g.host_info.coprocs.n_rsc);
  EXPECT_STREQ("NVIDIA", g.host_info.coprocs.coprocs[1].type);
  EXPECT_DOUBLE_EQ(2e12, g.host_info.coprocs.coprocs[2].peak_flops);
  EXPECT_DOUBLE_EQ(3e8, g.host_info.coprocs.coprocs[3].available_ram);
  // full_record never sets this flag; the parser turns it on when it meets the proxy element, so
  // the test expects a literal and not the value of e.
  EXPECT_TRUE(g.proxy_info.present);
  EXPECT_TRUE(g.proxy_info.use_http_proxy);
  EXPECT_EQ(3128, g.proxy_info.http_server_port);
  EXPECT_STREQ("pu", g.proxy_info.http_user_name);
  EXPECT_STREQ("pw&<", g.proxy_info.http_user_passwd);
  EXPECT_DOUBLE_EQ(55, g.global_preferences.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(1234, g.global_preferences.max_bytes_sec_up);
  EXPECT_TRUE(g.global_preferences.cpu_hours.days[5].present);
  EXPECT_DOUBLE_EQ(e.starting_elapsed_time, g.starting_elapsed_time);
  EXPECT_EQ(e.using_sandbox, g.using_sandbox);
  EXPECT_EQ(e.vm_extensions_disabled, g.vm_extensions_disabled);
  EXPECT_DOUBLE_EQ(e.rsc_fpops_est, g.rsc_fpops_est);
  EXPECT_DOUBLE_EQ(e.rsc_fpops_bound, g.rsc_fpops_bound);
  EXPECT_DOUBLE_EQ(e.rsc_memory_bound, g.rsc_memory_bound);
  EXPECT_DOUBLE_EQ(e.rsc_disk_bound, g.rsc_disk_bound);
  EXPECT_DOUBLE_EQ(e.computation_deadline, g.computation_deadline);
  EXPECT_DOUBLE_EQ(e.fraction_done_start, g.fraction_done_start);
  EXPECT_DOUBLE_EQ(e.fraction_done_end, g.fraction_done_end);
  EXPECT_STREQ(e.gpu_type, g.gpu_type);
  EXPECT_EQ(e.gpu_device_num, g.gpu_device_num);
  EXPECT_EQ(e.gpu_opencl_dev_index, g.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(e.gpu_usage, g.gpu_usage);
  EXPECT_DOUBLE_EQ(e.ncpus, g.ncpus);
  EXPECT_EQ(e.vbox_window, g.vbox_window);
  EXPECT_DOUBLE_EQ(e.checkpoint_period, g.checkpoint_period);
  EXPECT_EQ(e.shm_key, g.shm_key);
  EXPECT_DOUBLE_EQ(e.wu_cpu_time, g.wu_cpu_time);

  // Parsing again replaces everything, including coprocessors and text.
  ASSERT_EQ(0, parse("<app_init_data></app_init_data>", g));
  EXPECT_EQ(1, g.host_info.coprocs.n_rsc);
  EXPECT_EQ(nullptr, g.project_preferences);
  EXPECT_STREQ("", g.authenticator);
}

TEST_F(InitData, CopiesOwnTheirPreferences) {
  APP_INIT_DATA a = full_record();
  // The reference gives the record a second name, so the assignment to itself is spelled without
  // the compiler warning about it.
  APP_INIT_DATA& self = a;
  // Releasing the old text before duplicating the source would read freed memory here, since both
  // are the same pointer. copy has to withstand the same case.
  a = self;
  ASSERT_NE(nullptr, a.project_preferences);
  EXPECT_STREQ("<color>red</color>\n", a.project_preferences);
  a.copy(a);
  EXPECT_STREQ("<color>red</color>\n", a.project_preferences);

  APP_INIT_DATA b;
  b.project_preferences = strdup("<old/>\n");
  b = a;  // the old text is released (ASan would report it)
  ASSERT_NE(nullptr, b.project_preferences);
  // Different pointers with equal text: each record owns its own duplicate. A shared pointer would
  // be freed twice when both records go away.
  EXPECT_NE(a.project_preferences, b.project_preferences);
  EXPECT_STREQ(a.project_preferences, b.project_preferences);
  EXPECT_STREQ(a.authenticator, b.authenticator);
  EXPECT_EQ(a.host_info.coprocs.n_rsc, b.host_info.coprocs.n_rsc);
  EXPECT_DOUBLE_EQ(a.global_preferences.cpu_usage_limit, b.global_preferences.cpu_usage_limit);
  EXPECT_STREQ(a.proxy_info.http_user_passwd, b.proxy_info.http_user_passwd);
  EXPECT_EQ(a.shm_key, b.shm_key);
  EXPECT_DOUBLE_EQ(a.wu_cpu_time, b.wu_cpu_time);

  // The copy constructor starts from raw members, so it must not try to release an old text the
  // way assignment does.
  APP_INIT_DATA c(b);
  EXPECT_NE(b.project_preferences, c.project_preferences);
  EXPECT_STREQ(b.project_preferences, c.project_preferences);
  free(b.project_preferences);
  // Cleared after the free, so that neither the assignment below nor the release of b touches the
  // freed text.
  b.project_preferences = nullptr;
  // Copying from a record without preferences has to drop the text c owns and store null;
  // duplicating a null pointer is not allowed.
  c = b;
  EXPECT_EQ(nullptr, c.project_preferences);
  c.clear();  // nothing to release, nothing leaks
  EXPECT_EQ(nullptr, c.project_preferences);
}

TEST_F(InitData, EveryTruncationAndCorruptionIsHandled) {
  const std::string doc = write(full_record());
  const size_t end = doc.rfind("</app_init_data>");
  // Cuts the document after every third byte. As long as the 16-byte end tag is not complete, the
  // parser must report an error, wherever the cut falls: in a tag, in a value or inside a nested
  // record. The only prefix that can escape the check is the one lacking nothing but the final
  // newline.
  for (size_t n = 0; n < doc.size(); n += 3) {
    APP_INIT_DATA a;
    int rc = parse(doc.substr(0, n), a);
    if (n < end + strlen("</app_init_data>")) {
      ASSERT_EQ(ERR_XML_PARSE, rc) << n;
    }
  }
  // Overwrite bytes at many places with characters that change the structure.
  for (size_t pos = 0; pos < doc.size(); pos += 7) {
    for (char c : {'<', '>', '/', '&', '\0', '\xff'}) {
      // Each try starts from the intact document, so exactly one byte differs and a failure can be
      // reproduced from the position and character printed.
      std::string bad = doc;
      bad[pos] = c;
      APP_INIT_DATA a;
      int rc = parse(bad, a);
      // Success is allowed, because a changed byte inside a text value or an unknown element can
      // leave the document well formed. Any other code means that an error from deeper down was
      // passed on.
      ASSERT_TRUE(rc == 0 || rc == ERR_XML_PARSE) << pos << " " << int(c) << " " << rc;
      // Damaged coprocessor elements must not push the count past the array that holds the
      // entries.
      ASSERT_LE(a.host_info.coprocs.n_rsc, MAX_RSC);
    }
  }
}

TEST_F(InitData, SecretsNeverReachTheLog) {
  const std::string secret = "S3CR3T";
  // Each document brings the secret to the parser by another route: a value that is too long, a
  // value broken up by a nested tag, text after an element that is already closed, a password
  // outside its proxy record, and input larger than the token buffer. Any message that quoted the
  // offending input would reveal it in at least one of them.
  const std::string docs[] = {
      "<app_init_data><authenticator>" + secret + std::string(300, 'x') +
          "</authenticator></app_init_data>",
      "<app_init_data><authenticator>" + secret + "<b>x</b>" + secret +
          "</authenticator></app_init_data>",
      "<app_init_data><authenticator>" + secret + "</authenticator>" + secret + "</app_init_data>",
      "<app_init_data><authenticator/>" + secret + "</app_init_data>",
      "<app_init_data><proxy_info><http_user_passwd>" + secret + std::string(300, 'p') +
          "</http_user_passwd><socks5_user_passwd>" + secret +
          "<x/></socks5_user_passwd></proxy_info></app_init_data>",
      "<app_init_data><http_user_passwd>" + secret + "</http_user_passwd></app_init_data>",
      // Longer than the reader's token buffer: the proxy parser gives up
      // inside the password, and its remainder follows as text.
      "<app_init_data><proxy_info><http_user_passwd>" + std::string(5000, 'p') + secret +
          "</http_user_passwd></proxy_info></app_init_data>",
      "<app_init_data><proxy_info><socks5_user_name>" + std::string(4500, 'u') + secret +
          "</socks5_user_name></proxy_info><wu_name>w</wu_name></app_init_data>",
      // Found by fuzzing: a tag broken by a '<' hides which element the
      // text that follows belongs to.
      "<app_init_data>l</mm<http_user_name>" + secret + "</app_init_data>",
      "<app_init_data><wu_name>w</w<authenticator>" + secret + "</authenticator></app_init_data>",
  };
  for (const std::string& d : docs) {
    // Cut to 80 characters, since some of the documents are thousands of bytes long.
    SCOPED_TRACE(d.substr(0, 80));
    APP_INIT_DATA a;
    // The return code is ignored on purpose: some of these documents parse and others do not, and
    // only what is logged matters here.
    parse(d, a);
    EXPECT_EQ(std::string::npos, err.find(secret)) << err;
  }
  // What is skipped is said by its size.
  APP_INIT_DATA a;
  parse("<app_init_data>l</mm<http_user_name>" + secret + "</app_init_data>", a);
  // The six bytes are the length of the secret, so the log gives a size that helps in finding the
  // problem without showing the text.
  EXPECT_NE(std::string::npos, err.find("unexpected text in init_data.xml: 6 bytes skipped\n"))
      << err;
}

TEST_F(InitData, ResolveLogicalNames) {
  write_file("input", "data\n");
  // A link file names its target in a tag on the first line. What follows that line is ignored.
  write_file("linkfile", "<soft_link>../../projects/p/input_1</soft_link>\nmore\n");
  // The target is trimmed and its entities are decoded, giving "name & more".
  write_file("spaced", "<soft_link>  name &amp; more  </soft_link>\n");
  // A tag that is not on the first line does not make a link, so the name resolves to itself.
  write_file("second_line", "\n<soft_link>x</soft_link>\n");
  write_file("no_tag", "just data\n");
  // Points at a file that is itself a link file. Resolving gives "symlinked" and not that file's
  // target, so the content behind a symbolic link is not consulted.
  ASSERT_EQ(0, symlink("linkfile", "symlinked"));
  ASSERT_EQ(0, symlink("missing_target", "dangling"));
  std::string long_target(100, 't');
  write_file("long", "<soft_link>" + long_target + "</soft_link>\n");

  struct Case {
    const char* logical;
    std::string physical;
  } cases[] = {
      {"input", "input"},        {"linkfile", "../../projects/p/input_1"},
      {"spaced", "name & more"}, {"second_line", "second_line"},
      {"no_tag", "no_tag"},      {"symlinked", "symlinked"},  // a symbolic link is opened as it is
      {"dangling", "dangling"},  {"missing", "missing"},
      {"long", long_target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    // Preset to show that the result is written in every case, also when the name comes back
    // unchanged.
    std::string s = "junk";
    // Returns 0 for a missing file too: resolving says nothing about whether the file exists, and
    // the caller finds out on opening it.
    EXPECT_EQ(0, orvex_resolve_logical_name(c.logical, s));
    EXPECT_EQ(c.physical, s);
    char buf[256];
    EXPECT_EQ(0, orvex_resolve_logical_name(c.logical, buf, sizeof buf));
    EXPECT_EQ(c.physical, buf);
  }
  // The buffer form is bounded by the caller's size.
  char small[8];
  EXPECT_EQ(0, orvex_resolve_logical_name("long", small, sizeof small));
  // Eight bytes hold seven characters and the terminator. The call still returns 0, so the code
  // does not reveal that the path was cut; the caller has to supply a large enough buffer.
  EXPECT_EQ(std::string(7, 't'), small);
  EXPECT_EQ(0, orvex_resolve_logical_name("linkfile", small, sizeof small));
  // The target "../../projects/p/input_1" is cut to seven characters in the same way, and strlen
  // also proves that the terminator is there.
  EXPECT_EQ(7u, strlen(small));

  std::string s;
  // A null name is the one input here that is refused, and both forms report it with the same
  // code.
  EXPECT_EQ(ERR_NULL_POINTER, orvex_resolve_logical_name(nullptr, s));
  EXPECT_EQ(ERR_NULL_POINTER, orvex_resolve_logical_name(nullptr, small, sizeof small));
}
