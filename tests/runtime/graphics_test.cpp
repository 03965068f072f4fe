// The graphics status file and graphics segments.
#include "runtime/graphics.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/full_fs.h"
#include "runtime/runtime_internal.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"

using tqtest::AppProcess;
using tqtest::exit_code;
using tqtest::read_text;
using tqtest::SlotDir;
using tqtest::write_text;

namespace {

// These tests save and load the graphics status file and create and attach a graphics segment,
// checking both the return codes and what lands on disk. Most runtime calls run in a child process
// working in its own slot directory, and the test process then checks the child's exit code; the
// full-disk test makes its calls directly. Where the runtime must find a client, the helper here
// writes init data and the mapped file first, because the child reads them while starting.
void start_attached(const SlotDir& slot, int slot_number) {
  APP_INIT_DATA aid = tqtest::default_init_data();
  aid.slot = slot_number;
  tqtest::write_init_data_file(slot, aid);
  ASSERT_NE(tqtest::create_mmap_segment(slot), nullptr);
}

TEST(GraphicsStatus, SaveWritesTheFlagsAndLoadReadsThemBack) {
  SlotDir slot;
  start_attached(slot, 3);
  SHARED_CHANNELS* client = nullptr;
  void* p = nullptr;
  // The test process maps the file before the child starts, so the child can use the captured
  // pointer to play the client itself.
  ASSERT_EQ(mmap_file_attach(slot.file("orvex_mmap_file").c_str(), &p), 0);
  client = static_cast<SHARED_CHANNELS*>(p);
  AppProcess app(slot, [client] {
    ORVEX_OPTIONS o{};
    o.accept_control = 1;
    ASSERT_EQ(init_runtime_common(o), 0);
    // Both messages travel in one post and a single tick takes them. With act_on_control left at 0
    // they only set flags, so the child lives on to save them.
    client->control_in.post("<suspend/><quit/>");
    timer_tick();
    double before = dtime();
    EXPECT_EQ(orvex_save_graphics_status(12.5, 30.25, 0.4), 0);
    double updated, cpu, elapsed, fraction;
    ORVEX_STATUS st;
    // Stale values go in on purpose: starting from zero, the checks below would pass even if the
    // load left these fields alone.
    st.reread_app_info = 7;
    st.wss = 9;
    ASSERT_EQ(orvex_load_graphics_status(&updated, &cpu, &elapsed, &fraction, &st), 0);
    EXPECT_NEAR(updated, before, 2);
    EXPECT_EQ(cpu, 12.5);
    EXPECT_EQ(elapsed, 30.25);
    EXPECT_EQ(fraction, 0.4);
    EXPECT_EQ(st.suspended, 1);
    EXPECT_EQ(st.quit_request, 1);
    EXPECT_EQ(st.no_heartbeat, 0);
    EXPECT_EQ(st.abort_request, 0);
    EXPECT_EQ(st.network_suspended, 0);
    EXPECT_EQ(st.reread_app_info, 0);  // not in the file: cleared
    EXPECT_EQ(st.wss, 0);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
  std::string text = read_text(slot.file("graphics_status.xml"));
  // The update time differs on every run, so the exact comparison starts after it and the head is
  // checked separately as a prefix.
  size_t cut = text.find("    <cpu_time>");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(text.substr(cut),
            "    <cpu_time>12.500000</cpu_time>\n"
            "    <elapsed_time>30.250000</elapsed_time>\n"
            "    <fraction_done>0.400000</fraction_done>\n"
            "    <orvex_status>\n"
            "        <no_heartbeat>0</no_heartbeat>\n"
            "        <suspended>1</suspended>\n"
            "        <quit_request>1</quit_request>\n"
            "        <abort_request>0</abort_request>\n"
            "        <network_suspended>0</network_suspended>\n"
            "    </orvex_status>\n"
            "</graphics_status>\n");
  EXPECT_EQ(text.rfind("<graphics_status>\n    <updated_time>", 0), 0u);
  EXPECT_FALSE(tqtest::exists(slot.file("graphics_status.xml.tmp")));
}

TEST(GraphicsStatus, FullDiskIsReportedAndKeepsThePreviousFile) {
  tq_test::FullFs fs;
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The save uses a file name relative to the working directory, so this move is what puts the
  // file on the small disk.
  ASSERT_EQ(chdir(fs.path().c_str()), 0);
  EXPECT_EQ(orvex_save_graphics_status(1, 2, 0.25), 0);
  std::string before = read_text("graphics_status.xml");
  ASSERT_TRUE(fs.fill());
  // Clearing errno first shows that ENOSPC comes from the failing save and not from filling the
  // disk.
  errno = 0;
  EXPECT_EQ(orvex_save_graphics_status(3, 4, 0.5), ERR_WRITE);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(read_text("graphics_status.xml"), before);
  EXPECT_EQ(chdir(old_cwd), 0);
}

TEST(GraphicsStatus, LoadFailures) {
  struct {
    const char* name;
    const char* text;  // null: no file
    int rc;
    // A missing file fails before any output is touched, so 99 stays. Once the file opens, outputs
    // start from 0 and keep what was parsed before an error: the cut file still yields 4.5.
    double cpu_time;  // expected afterwards (the sentinel 99 means untouched)
  } cases[] = {
      {"missing file", nullptr, ERR_FOPEN, 99},
      {"other root element", "<status>\n<cpu_time>1</cpu_time>\n</status>\n", ERR_XML_PARSE, 0},
      {"cut before the end tag", "<graphics_status>\n<cpu_time>4.5</cpu_time>\n<orvex_status>\n",
       ERR_XML_PARSE, 4.5},
      {"unknown tags ignored",
       "<graphics_status>\n<x>1</x><cpu_time>2</cpu_time>\n"
       "<orvex_status><y/><suspended>1</suspended></orvex_status>\n"
       "</graphics_status>\n",
       0, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotDir slot;
    if (c.text) write_text(slot.file("graphics_status.xml"), c.text);
    int rc = c.rc;
    double expected = c.cpu_time;
    AppProcess app(slot, [rc, expected] {
      double updated = 99, cpu = 99, elapsed = 99, fraction = 99;
      ORVEX_STATUS st{};
      EXPECT_EQ(orvex_load_graphics_status(&updated, &cpu, &elapsed, &fraction, &st), rc);
      EXPECT_EQ(cpu, expected);
    });
    EXPECT_EQ(exit_code(app.wait(20)), 0);
  }
}

TEST(GraphicsSegment, NameFromProgramAndSlotAndOwnerGroupMode) {
  struct {
    int slot;
    const char* name;
  } cases[] = {{0, "orvex_viewer_0"}, {3, "orvex_viewer_3"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotDir slot;
    start_attached(slot, c.slot);
    std::string expected = c.name;
    AppProcess app(slot, [expected] {
      ORVEX_OPTIONS o{};
      // The slot number in the segment name comes from the init data read here, so slot 3 gives
      // orvex_viewer_3.
      ASSERT_EQ(init_runtime_common(o), 0);
      char name[4096];
      orvex_graphics_segment_name("viewer", name);
      EXPECT_EQ(name, expected);
      // Attaching must not create the segment: before the create call there is nothing to find.
      EXPECT_EQ(orvex_attach_graphics_segment("viewer"), nullptr);
      auto* p = static_cast<char*>(orvex_create_graphics_segment("viewer", 4096));
      ASSERT_NE(p, nullptr);
      // Offset 4095 is the last byte of the 4096 requested; reading it through the second mapping
      // shows that both share the whole segment.
      p[4095] = 'z';
      auto* q = static_cast<char*>(orvex_attach_graphics_segment("viewer"));
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(q[4095], 'z');
      struct stat st;
      ASSERT_EQ(stat(name, &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u);
      EXPECT_EQ(st.st_size, 4096);
    });
    EXPECT_EQ(exit_code(app.wait(20)), 0);
  }
}

}  // namespace
