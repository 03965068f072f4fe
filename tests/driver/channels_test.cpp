// Job-side channels: the guest's files in "shared" (read with bounds, never
// through a link, never blocking), trickles, uploads, port announcements and
// the floppy text.
#include "driver/channels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

#include "driver_test_util.h"
#include "floppy/floppyio.h"
#include "support/str_util.h"

namespace {

using driver_test::FakeRuntime;
using driver_test::file_exists;
using driver_test::read_all;
using driver_test::ScratchSlot;
using driver_test::ScriptedVm;
using driver_test::write_file;

class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    last_trickle_time = 0;
  }
  ScratchSlot slot;
  ScriptedVm vm;
  FakeRuntime rt;
};

struct FractionCase {
  const char* name;
  const char* content;  // null: no file
  double expected;
};

TEST_F(ChannelsTest, FractionDoneIsLastNumberOfTheTailClampedToUnitRange) {
  const std::string long_head(500, '7');  // a huge number, only partly in the tail
  const FractionCase cases[] = {
      {"last of two lines", "0.41\n0.42\n", 0.42},
      {"long prefix", "0.1\n0.2\n0.3\n0.35\n0.39\n0.40\n0.41\n0.42\n", 0.42},
      {"cut first line ignored", nullptr, 0.42},  // filled in below
      {"above one", "1.7\n", 1.0},
      {"below zero", "-0.2\n", 0.0},
      {"empty file", "", 0.0},
      {"no number at all", "working\n", 0.0},
      {"not a number", "nan\n", 0.0},
      {"no trailing newline", "0.5\n0.75", 0.75},
  };
  for (const FractionCase& c : cases) {
    SCOPED_TRACE(c.name);
    vm.job.fraction_done_filename = "progress.txt";
    std::string content = c.content ? c.content : long_head + "\n0.42\n";
    write_file("shared/progress.txt", content);
    double f = 0.9;
    bool logged = false;
    read_fraction_done_file(f, logged, vm);
    EXPECT_DOUBLE_EQ(f, c.expected);
  }
}

TEST_F(ChannelsTest, FractionDoneUnreadableLeavesTheValue) {
  vm.job.fraction_done_filename = "progress.txt";
  double f = 0.3;
  bool logged = false;                     // the wrapper keeps this latch for the task
  read_fraction_done_file(f, logged, vm);  // missing
  EXPECT_DOUBLE_EQ(f, 0.3);

  write_file("outside.txt", "0.99\n");
  ASSERT_EQ(symlink("../outside.txt", "shared/progress.txt"), 0);
  {
    // A link to a host file is not read; the refusal is logged once however
    // many passes find it, and again once the entry has been fine meanwhile.
    driver_test::StderrCapture capture;
    read_fraction_done_file(f, logged, vm);
    read_fraction_done_file(f, logged, vm);
    EXPECT_DOUBLE_EQ(f, 0.3);
    ASSERT_EQ(unlink("shared/progress.txt"), 0);
    read_fraction_done_file(f, logged, vm);
    ASSERT_EQ(symlink("../outside.txt", "shared/progress.txt"), 0);
    read_fraction_done_file(f, logged, vm);
    std::string log = capture.text();
    size_t count = 0;
    for (size_t at = log.find("Refusing to read the fraction done file"); at != std::string::npos;
         at = log.find("Refusing to read the fraction done file", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << log;
  }
  EXPECT_DOUBLE_EQ(f, 0.3);

  ASSERT_EQ(unlink("shared/progress.txt"), 0);
  ASSERT_EQ(mkfifo("shared/progress.txt", 0644), 0);
  alarm(20);  // a FIFO with no writer must not block the wrapper
  read_fraction_done_file(f, logged, vm);
  alarm(0);
  EXPECT_DOUBLE_EQ(f, 0.3);
}

struct TriggerCase {
  const char* name;
  std::string content;
  int value;
  bool notice;
  std::string message;
};

TEST_F(ChannelsTest, TriggerFilesGiveNumberNoticeAndMessage) {
  const std::string long_line(1500, 'x');
  const TriggerCase cases[] = {
      {"status only", "0\n", 0, false, ""},
      {"notice with message", "3\n1\ndone\n", 3, true, "done\n"},
      {"several message lines", "3600\n0\nBack later\nsee you\n", 3600, false,
       "Back later\nsee you\n"},
      {"empty file", "", 0, false, ""},
      // fgets with a 1024-byte buffer: 1023 characters, then the rest.
      {"long line split", "5\n1\n" + long_line + "\n", 5, true, long_line + "\n"},
      // A first line over 1023 characters shifts what follows, as with fgets.
      {"long first line", "7" + std::string(1100, 'x') + "\n1\n", 7, false, "1\n"},
  };
  for (const TriggerCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int which = 0; which < 2; ++which) {
      int value = -7;
      bool notice = false;
      std::string message = "stale";
      if (which == 0) {
        vm.job.completion_trigger_file = "done.txt";
        write_file("shared/done.txt", c.content);
        EXPECT_TRUE(completion_trigger_present(vm));
        read_completion_trigger(value, notice, message, vm);
      } else {
        vm.job.temporary_exit_trigger_file = "later.txt";
        write_file("shared/later.txt", c.content);
        EXPECT_TRUE(temporary_exit_trigger_present(vm));
        read_temporary_exit_trigger(value, notice, message, vm);
      }
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(notice, c.notice);
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST_F(ChannelsTest, TriggerFileBoundsAndRefusals) {
  vm.job.completion_trigger_file = "done.txt";
  int value;
  bool notice = true;
  std::string message;

  // The message is read up to 64 KiB, however large the file.
  std::string big = "1\n0\n" + std::string(200 * 1024, 'm');
  write_file("shared/done.txt", big);
  read_completion_trigger(value, notice, message, vm);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(message.size(), MAX_TRIGGER_MESSAGE_BYTES - 4);

  // A notice flag stays as it was without a second line; a link is refused.
  ASSERT_EQ(unlink("shared/done.txt"), 0);
  write_file("secret.txt", "42\n1\nhost secret\n");
  ASSERT_EQ(symlink("../secret.txt", "shared/done.txt"), 0);
  notice = true;
  read_completion_trigger(value, notice, message, vm);
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(notice);
  EXPECT_EQ(message, "");

  // Neither name set: never present.
  ScriptedVm bare;
  EXPECT_FALSE(completion_trigger_present(bare));
  EXPECT_FALSE(temporary_exit_trigger_present(bare));
}

// The folder is looked at again only when it reports a change: every way a
// guest (or anyone) can make a trigger appear, change or go must be seen at
// the next lookup, and what is refused stays refused. One sequence, since
// each step starts from what the lookups before it have learnt.
TEST_F(ChannelsTest, EveryChangeInTheFolderIsSeenAtTheNextLookup) {
  vm.job.completion_trigger_file = "done.txt";
  vm.job.temporary_exit_trigger_file = "sub/later.txt";
  vm.job.fraction_done_filename = "progress.txt";
  write_file("outside.txt", "0.99\n");
  struct Step {
    const char* name;
    std::function<void()> change;
    bool done, later;
    double fraction;  // what the fraction reads after the step
  };
  auto replace_by_rename = [](const char* path, const std::string& text) {
    write_file("shared/.tmp", text);
    ASSERT_EQ(rename("shared/.tmp", path), 0);
  };
  const Step steps[] = {
      {"nothing there", [] {}, false, false, 0.5},
      {"nothing changed", [] {}, false, false, 0.5},
      {"files written",
       [] {
         write_file("shared/done.txt", "0\n");
         write_file("shared/progress.txt", "0.25\n");
       },
       true, false, 0.25},
      {"fraction appended",
       [] {
         FILE* f = fopen("shared/progress.txt", "a");
         ASSERT_NE(f, nullptr);
         fputs("0.3\n", f);
         fclose(f);
       },
       true, false, 0.3},
      {"trigger removed", [] { ASSERT_EQ(unlink("shared/done.txt"), 0); }, false, false, 0.3},
      {"both replaced by a rename",
       [&] {
         replace_by_rename("shared/done.txt", "0\n");
         replace_by_rename("shared/progress.txt", "0.6\n");
       },
       true, false, 0.6},
      {"trigger renamed away", [] { ASSERT_EQ(rename("shared/done.txt", "shared/x"), 0); }, false,
       false, 0.6},
      {"fraction replaced by a link to a host file",
       [] {
         ASSERT_EQ(symlink("../outside.txt", "shared/.link"), 0);
         ASSERT_EQ(rename("shared/.link", "shared/progress.txt"), 0);
       },
       false, false, 0.6},
      {"fraction replaced by a FIFO",
       [] {
         ASSERT_EQ(mkfifo("shared/.fifo", 0644), 0);
         ASSERT_EQ(rename("shared/.fifo", "shared/progress.txt"), 0);
       },
       false, false, 0.6},
      {"fraction a file again", [&] { replace_by_rename("shared/progress.txt", "0.7\n"); }, false,
       false, 0.7},
      {"trigger in a new subdirectory",
       [] {
         ASSERT_EQ(mkdir("shared/sub", 0755), 0);
         write_file("shared/sub/later.txt", "60\n");
       },
       false, true, 0.7},
      {"the folder removed and made again",
       [] { ASSERT_EQ(system("rm -rf shared && mkdir shared && echo 0 > shared/done.txt"), 0); },
       true, false, 0.7},
  };
  double f = 0.5;
  bool logged = false;
  alarm(20);  // a FIFO with no writer must not block the wrapper
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    EXPECT_EQ(completion_trigger_present(vm), st.done);
    EXPECT_EQ(temporary_exit_trigger_present(vm), st.later);
    read_fraction_done_file(f, logged, vm);
    EXPECT_DOUBLE_EQ(f, st.fraction);
    // And asked again at once, with nothing changed in between.
    EXPECT_EQ(completion_trigger_present(vm), st.done);
    read_fraction_done_file(f, logged, vm);
    EXPECT_DOUBLE_EQ(f, st.fraction);
  }
  alarm(0);
}

TEST_F(ChannelsTest, DeletingTheTemporaryExitFileNeverFollowsADirectoryLink) {
  vm.job.temporary_exit_trigger_file = "sub/later.txt";
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  write_file("elsewhere/later.txt", "keep me");
  ASSERT_EQ(symlink("../elsewhere", "shared/sub"), 0);
  EXPECT_NE(delete_temporary_exit_trigger(vm), 0);
  EXPECT_TRUE(file_exists("elsewhere/later.txt"));
  // What cannot be deleted is not taken for a trigger either: a temporary
  // exit it started would be found again at every restart.
  EXPECT_FALSE(temporary_exit_trigger_present(vm));
  vm.job.completion_trigger_file = "sub/later.txt";
  EXPECT_FALSE(completion_trigger_present(vm));

  vm.job.temporary_exit_trigger_file = "later.txt";
  write_file("shared/later.txt", "60\n");
  EXPECT_EQ(delete_temporary_exit_trigger(vm), 0);
  EXPECT_FALSE(file_exists("shared/later.txt"));

  // An empty directory under the trigger name goes too, or every restart
  // would find the trigger again at once.
  ASSERT_EQ(mkdir("shared/later.txt", 0755), 0);
  EXPECT_EQ(delete_temporary_exit_trigger(vm), 0);
  EXPECT_FALSE(file_exists("shared/later.txt"));
}

TEST_F(ChannelsTest, TriggerFileTricklesSendRegularFilesAndDeleteEverything) {
  vm.job.trickle_trigger_files = {"t_ok",      "t_link",       "t_big", "t_fifo",
                                  "t_missing", "d/t_via_link", "t_dir"};
  write_file("shared/t_ok", "<x>1</x>\n");
  write_file("host_file", "host secret");
  ASSERT_EQ(symlink("../host_file", "shared/t_link"), 0);
  write_file("shared/t_big", std::string(MAX_TRICKLE_TRIGGER_BYTES + 1, 'b'));
  ASSERT_EQ(mkfifo("shared/t_fifo", 0644), 0);
  ASSERT_EQ(mkdir("outdir", 0755), 0);
  write_file("outdir/t_via_link", "host secret");
  ASSERT_EQ(symlink("../outdir", "shared/d"), 0);
  ASSERT_EQ(mkdir("shared/t_dir", 0755), 0);

  alarm(20);
  send_trigger_file_trickles(rt, vm);
  alarm(0);

  ASSERT_EQ(rt.trickles.size(), 1u);
  EXPECT_EQ(rt.trickles[0].variety, "t_ok");
  EXPECT_EQ(rt.trickles[0].text, "<x>1</x>\n");
  for (const char* gone : {"shared/t_ok", "shared/t_big", "shared/t_fifo", "shared/t_dir"}) {
    EXPECT_FALSE(file_exists(gone)) << gone;
  }
  struct stat st;
  EXPECT_NE(lstat("shared/t_link", &st), 0) << "the link itself is removed";
  EXPECT_EQ(read_all("host_file"), "host secret");
  EXPECT_EQ(read_all("outdir/t_via_link"), "host secret");

  // Exactly the limit is still a trickle.
  write_file("shared/t_ok", std::string(MAX_TRICKLE_TRIGGER_BYTES, 'a'));
  send_trigger_file_trickles(rt, vm);
  ASSERT_EQ(rt.trickles.size(), 2u);
  EXPECT_EQ(rt.trickles[1].text.size(), MAX_TRICKLE_TRIGGER_BYTES);
}

TEST_F(ChannelsTest, FailedTrickleSendStillDeletesTheFile) {
  vm.job.trickle_trigger_files = {"t"};
  write_file("shared/t", "data");
  rt.trickle_result = ERR_WRITE;
  send_trigger_file_trickles(rt, vm);
  EXPECT_EQ(rt.trickles.size(), 1u);
  EXPECT_FALSE(file_exists("shared/t"));
  send_trigger_file_trickles(rt, vm);
  EXPECT_EQ(rt.trickles.size(), 1u);
}

TEST_F(ChannelsTest, PeriodicTrickleFollowsElapsedTime) {
  struct Step {
    double elapsed;
    bool sent;
  };
  // Restored from a checkpoint at 10000 s with a period of 3600 s.
  const Step steps[] = {
      {10000, true}, {10001, false}, {13599, false}, {13600, true}, {13601, false}};
  size_t expected = 0;
  for (const Step& s : steps) {
    send_periodic_trickle(rt, s.elapsed, 3600);
    if (s.sent) ++expected;
    ASSERT_EQ(rt.trickles.size(), expected) << s.elapsed;
  }
  EXPECT_EQ(rt.trickles[0].variety, "cpu_time");
  EXPECT_EQ(rt.trickles[0].text, "<cpu_time>10000.000000</cpu_time>");
  EXPECT_EQ(rt.trickles[1].text, "<cpu_time>13600.000000</cpu_time>");
}

TEST_F(ChannelsTest, IntermediateUploadsAreRequestedOnceThenPolledUntilDone) {
  VBOX_INTERMEDIATE_UPLOAD a, b;
  a.file = "result_a.dat";
  b.file = "result_b.dat";
  vm.job.intermediate_upload_files = {a, b};

  upload_intermediate_files(rt, vm);  // neither file is there yet
  EXPECT_TRUE(rt.uploads.empty());

  write_file("shared/result_a.dat", "a");
  upload_intermediate_files(rt, vm);
  ASSERT_EQ(rt.uploads, std::vector<std::string>{"result_a.dat"});
  EXPECT_TRUE(vm.job.intermediate_upload_files[0].reported);

  upload_intermediate_files(rt, vm);  // not reported finished yet: asked again
  upload_intermediate_files(rt, vm);
  EXPECT_EQ(rt.calls.size(), 2u);
  EXPECT_FALSE(vm.job.intermediate_upload_files[0].ignore);

  rt.upload_status_result = 0;
  upload_intermediate_files(rt, vm);
  EXPECT_TRUE(vm.job.intermediate_upload_files[0].ignore);
  upload_intermediate_files(rt, vm);
  EXPECT_EQ(rt.calls.size(), 3u) << "a finished upload is not asked about again";

  // A request the runtime refuses is not retried.
  rt.upload_result = ERR_INVALID_PARAM;
  write_file("shared/result_b.dat", "b");
  upload_intermediate_files(rt, vm);
  upload_intermediate_files(rt, vm);
  EXPECT_EQ(rt.uploads.size(), 2u);
  EXPECT_TRUE(vm.job.intermediate_upload_files[1].ignore);
  EXPECT_FALSE(vm.job.intermediate_upload_files[1].reported);
}

// Whatever an upload name leads to is read and sent by the client, so only a
// regular file of the guest's own is ever offered.
TEST_F(ChannelsTest, IntermediateUploadsRefuseLinksAndSpecialFiles) {
  write_file("host_secret.txt", "secret");
  ASSERT_EQ(symlink("../host_secret.txt", "shared/linked.dat"), 0);
  ASSERT_EQ(mkfifo("shared/fifo.dat", 0644), 0);
  ASSERT_EQ(mkdir("shared/dir.dat", 0755), 0);
  VBOX_INTERMEDIATE_UPLOAD linked, fifo, dir;
  linked.file = "linked.dat";
  fifo.file = "fifo.dat";
  dir.file = "dir.dat";
  vm.job.intermediate_upload_files = {linked, fifo, dir};

  driver_test::StderrCapture capture;
  alarm(20);  // a FIFO with no writer must not block the wrapper
  upload_intermediate_files(rt, vm);
  upload_intermediate_files(rt, vm);
  alarm(0);
  std::string log = capture.text();
  EXPECT_TRUE(rt.uploads.empty());
  for (const VBOX_INTERMEDIATE_UPLOAD& e : vm.job.intermediate_upload_files) {
    EXPECT_TRUE(e.ignore) << e.file;
    EXPECT_FALSE(e.reported) << e.file;
    std::string line =
        "): ERROR: Refusing to upload intermediate file " + e.file + ": not a regular file.\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "refused once, not every time";
  }
  EXPECT_EQ(log.find("Reporting an intermediate file"), std::string::npos) << log;
}

TEST_F(ChannelsTest, PortAnnouncements) {
  report_web_application(rt, vm);
  report_remote_desktop(rt, vm);
  EXPECT_EQ(rt.web_url, "");
  EXPECT_EQ(rt.rd_addr, "");

  vm.job.pf_host_port = 34567;
  vm.rd_host_port = 45678;
  report_web_application(rt, vm);
  report_remote_desktop(rt, vm);
  EXPECT_EQ(rt.web_url, "http://localhost:34567");
  EXPECT_EQ(rt.rd_addr, "localhost:45678");

  // A graphics application of its own replaces the web page.
  rt.web_url.clear();
  write_file("graphics_app", "");
  report_web_application(rt, vm);
  EXPECT_EQ(rt.web_url, "");
}

TEST_F(ChannelsTest, FloppyCarriesInitDataOrTheVrelLines) {
  APP_INIT_DATA aid;
  strlcpy(aid.user_name, "Ada", sizeof aid.user_name);
  strlcpy(aid.authenticator, "key_0123", sizeof aid.authenticator);
  aid.userid = 12;
  aid.hostid = 34;
  aid.user_total_credit = 12.5;
  aid.host_total_credit = 0.1;

  send_init_data_to_floppy(aid, vm);
  EXPECT_FALSE(vm.floppy_sent) << "floppy channel not enabled";

  vm.job.enable_floppyio = true;
  write_file("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
  send_init_data_to_floppy(aid, vm);
  EXPECT_EQ(vm.floppy_text, read_all("init_data.xml"));

  vm.job.enable_vrel_dataformat = true;
  send_init_data_to_floppy(aid, vm);
  EXPECT_EQ(vm.floppy_text,
            "ORVEX_USERNAME=Ada\n"
            "ORVEX_AUTHENTICATOR=key_0123\n"
            "ORVEX_USERID=12\n"
            "ORVEX_HOSTID=34\n"
            "ORVEX_USER_TOTAL_CREDIT=12.5\n"
            "ORVEX_HOST_TOTAL_CREDIT=0.10000000000000001\n");

  vm.job.enable_vrel_dataformat = false;
  ASSERT_EQ(unlink("init_data.xml"), 0);
  send_init_data_to_floppy(aid, vm);
  EXPECT_EQ(vm.floppy_text, "") << "unreadable init data sends an empty text";
}

// A channel whose image refuses every write: the failure reaches the
// caller and the log once, without the text, which carries the account key.
TEST_F(ChannelsTest, FloppyThatCannotBeWrittenIsReportedOnce) {
  APP_INIT_DATA aid;
  strlcpy(aid.authenticator, "key_0123", sizeof aid.authenticator);
  vm.job.enable_floppyio = true;
  vm.job.enable_vrel_dataformat = true;
  vm.real_floppy = true;
  vm.floppy.reset(
      new FloppyIONS::FloppyIO("/dev/full", FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS));
  ASSERT_TRUE(vm.floppy->ready()) << vm.floppy->error_text;

  driver_test::StderrCapture capture;
  int rc = send_init_data_to_floppy(aid, vm);
  std::string log = capture.text();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(rc, vm.floppy->error_code);
  const std::string line =
      "WARNING: Cannot send the init data through the floppy channel: " + vm.floppy->error_text;
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << "one log line only:\n" << log;
  EXPECT_EQ(log.find("key_0123"), std::string::npos) << log;
}

TEST(StripTrailingNewline, RemovesOnlyOneFinalNewline) {
  const std::pair<std::string, std::string> cases[] = {
      {"done\n", "done"}, {"a\nb\n", "a\nb"}, {"x\n\n", "x\n"}, {"plain", "plain"}, {"", ""}};
  for (const auto& c : cases) {
    std::string s = c.first;
    strip_trailing_newline(s);
    EXPECT_EQ(s, c.second);
  }
}

}  // namespace
