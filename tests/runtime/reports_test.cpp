// Status reports, trickles, upload requests and statuses, trickle-down files
// and graphics addresses. The application side runs in a child process with
// the ticks driven by the test body; the mapped file is the client's view.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/full_fs.h"
#include "runtime/orvex_api.h"
#include "runtime/runtime_internal.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"

using tqtest::AppProcess;
using tqtest::exit_code;
using tqtest::read_text;
using tqtest::SlotDir;
using tqtest::write_text;

namespace {

ORVEX_OPTIONS wrapper_options() {
  ORVEX_OPTIONS o{};
  o.is_main_process = 1;
  o.accept_control = 1;
  return o;
}

// Runs body in a child attached to a fresh slot (or standalone without
// init data); the child sees the client's channels through `client`.
void run_attached(const std::function<void(const SlotDir&, SHARED_CHANNELS*)>& body,
                  const std::function<void(APP_INIT_DATA&)>& adjust = nullptr,
                  bool standalone = false) {
  SlotDir slot;
  APP_INIT_DATA aid = tqtest::default_init_data();
  if (adjust) adjust(aid);
  if (!standalone) tqtest::write_init_data_file(slot, aid);
  SHARED_CHANNELS* client = tqtest::create_mmap_segment(slot);
  ASSERT_NE(client, nullptr);
  AppProcess app(slot, [&] {
    ASSERT_EQ(init_runtime_common(wrapper_options()), 0);
    body(slot, client);
  });
  EXPECT_EQ(exit_code(app.wait(30)), 0);
}

void one_second() {
  for (int i = 0; i < TICKS_PER_SECOND; ++i) timer_tick();
}

std::string take(MESSAGE_CHANNEL& ch) {
  char buf[MSG_CHANNEL_SIZE];
  return ch.take(buf) ? std::string(buf) : std::string("<empty>");
}

TEST(StatusReport, TextsAndFullChannel) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    struct {
      std::function<int()> report;
      const char* text;
    } cases[] = {
        {[] { return orvex_report_app_status(10, 5, 0.5); },
         "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
         "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>5.000000e-01</fraction_done>\n"},
        {[] { return orvex_report_app_status_full(1, 0, 0.25, 4711, 100, 2.5); },
         "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
         "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n"
         "<fraction_done>2.500000e-01</fraction_done>\n"
         "<other_pid>4711</other_pid>\n"
         "<bytes_sent>100.000000</bytes_sent>\n"
         "<bytes_received>2.500000</bytes_received>\n"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.report(), 0);
      EXPECT_EQ(c.report(), ERR_WRITE);  // the client has not read the first one
      EXPECT_EQ(take(client->status_out), c.text);
    }
  });
}

TEST(StatusReport, ValuesThatCannotBeRightNeverReachTheClient) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    const std::string zeros =
        "<current_cpu_time>0.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>0.000000e+00</checkpoint_cpu_time>\n";
    struct {
      std::function<int()> report;
      std::string text;
    } cases[] = {
        {[] { return orvex_report_app_status(INFINITY, NAN, NAN); },
         zeros + "<fraction_done>0.000000e+00</fraction_done>\n"},
        {[] { return orvex_report_app_status(-5, -INFINITY, -0.5); },
         zeros + "<fraction_done>0.000000e+00</fraction_done>\n"},
        {[] { return orvex_report_app_status_full(NAN, 0, 7, 0, NAN, -1); },
         zeros + "<fraction_done>1.000000e+00</fraction_done>\n"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.report(), 0);
      EXPECT_EQ(take(client->status_out), c.text);
    }
    // The timer's own progress: a fraction set to NaN is no fraction at all,
    // one past 1 is sent as 1.
    orvex_fraction_done(NAN);
    ASSERT_TRUE(send_progress(NAN, INFINITY));
    EXPECT_EQ(take(client->status_out), zeros);
    orvex_fraction_done(3);
    ASSERT_TRUE(send_progress(1, 1));
    EXPECT_NE(take(client->status_out).find("<fraction_done>1.000000e+00</fraction_done>"),
              std::string::npos);
  });
}

TEST(StatusReport, TimerProgressMapsTheFractionThroughTheTasksRange) {
  run_attached(
      [](const SlotDir&, SHARED_CHANNELS* client) {
        const std::string head =
            "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n";
        // No fraction has been set yet: no fraction element.
        ASSERT_TRUE(send_progress(3, 2));
        EXPECT_EQ(take(client->status_out), head);
        orvex_fraction_done(0.5);
        orvex_request_network();
        orvex_report_network_bytes(1024, 0);
        ASSERT_TRUE(send_progress(3, 2));
        EXPECT_EQ(take(client->status_out), head +
                                                "<want_network>1</want_network>\n"
                                                "<fraction_done>7.500000e-01</fraction_done>\n"
                                                "<bytes_sent>1024.000000</bytes_sent>\n");
        EXPECT_TRUE(send_progress(3, 2));
        EXPECT_FALSE(send_progress(3, 2));  // dropped: the client has not taken the last
        take(client->status_out);
        // The application's own report is not mapped.
        ASSERT_EQ(orvex_report_app_status(3, 2, 0.5), 0);
        EXPECT_NE(take(client->status_out).find("<fraction_done>5.000000e-01</fraction_done>"),
                  std::string::npos);
      },
      [](APP_INIT_DATA& aid) {
        aid.fraction_done_start = 0.5;
        aid.fraction_done_end = 1;
      });
}

TEST(StatusReport, StandaloneSendsNothingButStillWritesFiles) {
  run_attached(
      [](const SlotDir&, SHARED_CHANNELS* client) {
        ASSERT_EQ(orvex_is_standalone(), 1);
        EXPECT_EQ(orvex_report_app_status(1, 1, 0.1), 0);
        EXPECT_EQ(orvex_report_app_status(1, 1, 0.1), 0);
        EXPECT_TRUE(send_progress(1, 1));
        orvex_web_graphics_url("http://localhost:1234/");
        EXPECT_EQ(orvex_send_trickle_up("v", "t"), 0);
        EXPECT_TRUE(tqtest::exists("trickle_up.xml"));
        for (int i = 0; i < 3; ++i) one_second();
        RUNTIME_STATE& rt = runtime_state();
        EXPECT_FALSE(rt.web_graphics_url_pending);
        EXPECT_EQ(rt.web_graphics_url[0], 0);
        EXPECT_TRUE(rt.have_new_trickle_up.load());  // never announced
        for (MESSAGE_CHANNEL* ch :
             {&client->status_out, &client->trickle_up_out, &client->graphics_info_out}) {
          EXPECT_FALSE(ch->is_full());
        }
      },
      nullptr, true);
}

TEST(TrickleUp, FileContentAndRepeatedAnnouncement) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    struct {
      const char* variety;
      const char* text;
      const char* file;
    } cases[] = {
        {"empty", "", "<variety>empty</variety>\n"},
        {"raw", "<a>&b</a>", "<variety>raw</variety>\n<a>&b</a>"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.variety);
      ASSERT_EQ(orvex_send_trickle_up(c.variety, c.text), 0);
      EXPECT_EQ(read_text("trickle_up.xml"), c.file);
      one_second();
      EXPECT_EQ(take(client->trickle_up_out), "<have_new_trickle_up/>\n");
      ASSERT_EQ(unlink("trickle_up.xml"), 0);  // collected
      one_second();
      EXPECT_FALSE(client->trickle_up_out.is_full());  // announced once
    }

    // While the client has not taken the last notice, a new one waits.
    ASSERT_TRUE(client->trickle_up_out.post("<old/>"));
    ASSERT_EQ(orvex_send_trickle_up("v", "x"), 0);
    ASSERT_EQ(orvex_upload_file("result_1"), 0);
    one_second();
    one_second();
    EXPECT_EQ(take(client->trickle_up_out), "<old/>");
    one_second();
    EXPECT_EQ(take(client->trickle_up_out), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_TRUE(tqtest::exists("orvex_ufr_result_1"));
  });
}

// The client collects "trickle_up.xml" after each notice and removes it.
// Trickles sent before it has done so (the guest's and the periodic one in
// the same pass, or several in a row) must all reach it, in order.
TEST(TrickleUp, TricklesSentBeforeTheClientCollectsAllArriveInOrder) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    ASSERT_EQ(orvex_send_trickle_up("first", "<n>1</n>"), 0);
    ASSERT_EQ(orvex_send_trickle_up("second", "<n>2</n>"), 0);
    ASSERT_EQ(orvex_send_trickle_up("third", ""), 0);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>first</variety>\n<n>1</n>");
    std::vector<std::string> collected;
    for (int s = 0; s < 10 && collected.size() < 4; ++s) {
      one_second();
      if (take(client->trickle_up_out) != "<have_new_trickle_up/>\n") continue;
      collected.push_back(read_text("trickle_up.xml"));
      unlink("trickle_up.xml");
      if (collected.size() == 2) {
        // One more while the second waits for the client: it goes last.
        ASSERT_EQ(orvex_send_trickle_up("fourth", "<n>4</n>"), 0);
      }
    }
    const std::vector<std::string> expected = {
        "<variety>first</variety>\n<n>1</n>", "<variety>second</variety>\n<n>2</n>",
        "<variety>third</variety>\n", "<variety>fourth</variety>\n<n>4</n>"};
    EXPECT_EQ(collected, expected);
    one_second();
    EXPECT_FALSE(client->trickle_up_out.is_full()) << "nothing more to announce";
    EXPECT_FALSE(tqtest::exists("trickle_up.xml"));
  });
}

// A trickle an earlier run wrote and the client never collected is announced
// by the next run, followed by those it still had waiting (a run killed or
// ended by a temporary exit leaves them), in the order they were sent; the
// next run's own trickle comes last.
TEST(TrickleUp, LeftoversFromAnEarlierRunAreAnnouncedFirst) {
  SlotDir slot;
  tqtest::write_init_data_file(slot, tqtest::default_init_data());
  SHARED_CHANNELS* client = tqtest::create_mmap_segment(slot);
  ASSERT_NE(client, nullptr);
  write_text(slot.file("trickle_up.xml"), "<variety>old</variety>\n");
  write_text(slot.file(".trickle_up_waiting_10"), "<variety>waiting 10</variety>\n");
  write_text(slot.file(".trickle_up_waiting_3"), "<variety>waiting 3</variety>\n");
  ASSERT_EQ(mkdir(slot.file(".trickle_up_waiting_5").c_str(), 0700), 0);  // not a trickle
  AppProcess app(slot, [&] {
    ASSERT_EQ(init_runtime_common(wrapper_options()), 0);
    ASSERT_EQ(orvex_send_trickle_up("new", ""), 0);
    std::vector<std::string> collected;
    for (int s = 0; s < 12 && collected.size() < 4; ++s) {
      one_second();
      if (take(client->trickle_up_out) != "<have_new_trickle_up/>\n") continue;
      collected.push_back(read_text("trickle_up.xml"));
      ASSERT_EQ(unlink("trickle_up.xml"), 0);
    }
    const std::vector<std::string> expected = {
        "<variety>old</variety>\n", "<variety>waiting 3</variety>\n",
        "<variety>waiting 10</variety>\n", "<variety>new</variety>\n"};
    EXPECT_EQ(collected, expected);
    EXPECT_FALSE(tqtest::exists(".trickle_up_waiting_3"));
    EXPECT_FALSE(tqtest::exists(".trickle_up_waiting_10"));
  });
  EXPECT_EQ(exit_code(app.wait(30)), 0);
}

TEST(TrickleUp, UnwritableFileFails) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
    EXPECT_EQ(orvex_send_trickle_up("v", "t"), ERR_FOPEN);
    one_second();
    EXPECT_FALSE(client->trickle_up_out.is_full());
  });
}

// A trickle announced but not yet read must survive the next one failing
// on a full disk: one larger than the space the old file would free can be
// stored only in part.
TEST(TrickleUp, FullDiskKeepsThePreviousTrickle) {
  tq_test::FullFs fs;
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  std::string disk = fs.path();
  run_attached([&fs, disk](const SlotDir&, SHARED_CHANNELS* client) {
    ASSERT_EQ(chdir(disk.c_str()), 0);
    ASSERT_EQ(orvex_send_trickle_up("first", "<a/>"), 0);
    ASSERT_TRUE(fs.fill());
    const std::string large(12 * 1024, 'b');
    EXPECT_EQ(orvex_send_trickle_up("second", large.c_str()), ERR_WRITE);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>first</variety>\n<a/>");
    one_second();
    EXPECT_EQ(take(client->trickle_up_out), "<have_new_trickle_up/>\n");
    one_second();
    EXPECT_FALSE(client->trickle_up_out.is_full()) << "the failed trickle is not announced";
  });
}

TEST(Upload, RequestNamesMustStayInTheSlot) {
  run_attached([](const SlotDir&, SHARED_CHANNELS*) {
    struct {
      std::string name;
      int rc;
    } cases[] = {
        {"out.dat", 0},
        {std::string(245, 'n'), 0},
        {std::string(246, 'n'), ERR_INVALID_PARAM},
        {"", ERR_INVALID_PARAM},
        {"../escape", ERR_INVALID_PARAM},
        {"sub/dir", ERR_INVALID_PARAM},
        {"..", ERR_INVALID_PARAM},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(orvex_upload_file(c.name), c.rc);
      EXPECT_EQ(tqtest::exists("orvex_ufr_" + c.name), c.rc == 0);
    }
    EXPECT_FALSE(tqtest::exists("../orvex_ufr_"));
    EXPECT_TRUE(runtime_state().watch_trickle_down.load());
  });
}

TEST(Upload, StatusFilesLatestOutcomeWins) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    write_text("orvex_ufs_out1", "<status>0</status>\n");
    write_text("orvex_ufs_out2", "<status>-127</status>\n");
    write_text("orvex_ufs_empty", "");
    write_text("orvex_ufs_blank", "\n<status>0</status>\n");
    ASSERT_EQ(orvex_upload_file("out2"), 0);  // starts watching trickle_down_in
    EXPECT_EQ(orvex_upload_status("out2"), ERR_NOT_FOUND);
    ASSERT_TRUE(client->trickle_down_in.post("<upload_file_status/>"));
    timer_tick();
    EXPECT_EQ(orvex_upload_status("out1"), 0);
    EXPECT_EQ(orvex_upload_status("out2"), -127);
    EXPECT_EQ(orvex_upload_status("out3"), ERR_NOT_FOUND);
    EXPECT_EQ(orvex_upload_status("empty"), ERR_NOT_FOUND);
    EXPECT_EQ(orvex_upload_status("out"), ERR_NOT_FOUND);

    // The client retried and rewrote the status: the new outcome counts.
    write_text("orvex_ufs_out2", "<status>0</status>\n");
    ASSERT_TRUE(client->trickle_down_in.post("<upload_file_status/>"));
    timer_tick();
    EXPECT_EQ(orvex_upload_status("out2"), 0);

    std::string err = read_text("stderr.txt");
    EXPECT_NE(err.find(" handle_upload_file_status: can't parse orvex_ufs_empty\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" handle_upload_file_status: can't parse \n\n"), std::string::npos) << err;
  });
}

TEST(Upload, StatusNamesThatAreNotRegularFilesAreSkippedWithoutBlocking) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    // A FIFO nobody writes would hold the timer thread in open for ever (the
    // child is then killed by the wait above and the test fails).
    ASSERT_EQ(mkfifo("orvex_ufs_pipe", 0600), 0);
    ASSERT_EQ(mkdir("orvex_ufs_dir", 0700), 0);
    write_text("elsewhere", "<status>0</status>\n");
    ASSERT_EQ(symlink("elsewhere", "orvex_ufs_link"), 0);
    write_text("orvex_ufs_real", "<status>0</status>\n");
    ASSERT_EQ(orvex_upload_file("real"), 0);
    ASSERT_TRUE(client->trickle_down_in.post("<upload_file_status/>"));
    timer_tick();
    EXPECT_EQ(orvex_upload_status("real"), 0);
    for (const char* name : {"pipe", "dir", "link"}) {
      EXPECT_EQ(orvex_upload_status(name), ERR_NOT_FOUND) << name;
    }
    std::string err = read_text("stderr.txt");
    EXPECT_NE(err.find("handle_file_upload_status: orvex_ufs_pipe is not a regular file\n"),
              std::string::npos)
        << err;
  });
}

TEST(TrickleDown, FoundUntilRemovedThenOnlyAfterANotice) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    char buf[256];
    EXPECT_FALSE(orvex_next_trickle_down(buf, sizeof buf));  // nothing there
    write_text("x_trickle_down_1", "<msg/>");
    // Without a notice the runtime does not look again.
    EXPECT_FALSE(orvex_next_trickle_down(buf, sizeof buf));
    ASSERT_TRUE(client->trickle_down_in.post("<have_trickle_down/>"));
    timer_tick();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(orvex_next_trickle_down(buf, sizeof buf));
      EXPECT_STREQ(buf, "x_trickle_down_1");
    }
    char small[5];
    ASSERT_TRUE(orvex_next_trickle_down(small, sizeof small));
    EXPECT_STREQ(small, "x_tr");
    ASSERT_EQ(unlink("x_trickle_down_1"), 0);
    EXPECT_FALSE(orvex_next_trickle_down(buf, sizeof buf));
    write_text("y_trickle_down_2", "<msg/>");
    EXPECT_FALSE(orvex_next_trickle_down(buf, sizeof buf));
  });
}

TEST(GraphicsInfo, AddressesGoOneAtATimeWhileTheChannelIsEmpty) {
  run_attached([](const SlotDir&, SHARED_CHANNELS* client) {
    orvex_web_graphics_url("http://old/");
    orvex_web_graphics_url("http://localhost:8080/");  // replaces the text not yet sent
    orvex_remote_desktop_addr("localhost:5901");
    timer_tick();
    EXPECT_FALSE(client->graphics_info_out.is_full());  // only once per second
    for (int i = 1; i < TICKS_PER_SECOND; ++i) timer_tick();
    one_second();  // the client has not taken the URL: the address waits
    EXPECT_EQ(take(client->graphics_info_out),
              "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    one_second();
    EXPECT_EQ(take(client->graphics_info_out),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    one_second();
    EXPECT_FALSE(client->graphics_info_out.is_full());
  });
}

}  // namespace

namespace {

// The whole upload exchange with the real timer thread (whose stack is
// small) reading the status files, and the test process as the client.
TEST(Upload, ExchangeWithTheClientThroughTheTimerThread) {
  SlotDir slot;
  tqtest::write_init_data_file(slot, tqtest::default_init_data());
  SHARED_CHANNELS* client = tqtest::create_mmap_segment(slot);
  ASSERT_NE(client, nullptr);
  AppProcess app(slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    ASSERT_EQ(orvex_upload_file("result.zip"), 0);
    double deadline = dtime() + 15;
    while (dtime() < deadline && orvex_upload_status("result.zip") != 0) orvex_sleep(0.05);
    EXPECT_EQ(orvex_upload_status("result.zip"), 0);
    orvex_finish(0);
  });
  EXPECT_EQ(tqtest::take_within(client->trickle_up_out, 10), "<have_new_upload_file/>\n");
  EXPECT_TRUE(tqtest::exists(slot.file("orvex_ufr_result.zip")));
  write_text(slot.file("orvex_ufs_result.zip"), "<status>0</status>\n");
  ASSERT_TRUE(client->trickle_down_in.post("<upload_file_status/>"));
  EXPECT_EQ(exit_code(app.wait(30)), 0);
  EXPECT_FALSE(client->trickle_down_in.is_full());
}

}  // namespace

namespace {

// With report_status the timer thread sends progress on status_out while the
// application reports there too: each message the client takes is one whole
// report of either writer.
TEST(StatusReport, TimerProgressAndApplicationReportsNeverMix) {
  SlotDir slot;
  tqtest::write_init_data_file(slot, tqtest::default_init_data());
  SHARED_CHANNELS* client = tqtest::create_mmap_segment(slot);
  ASSERT_NE(client, nullptr);
  const std::string app_report =
      "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
      "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
      "<fraction_done>5.000000e-01</fraction_done>\n"
      "<other_pid>4711</other_pid>\n";
  AppProcess app(slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    o.report_status = 1;
    ASSERT_EQ(orvex_init_options(&o), 0);
    tqtest::write_text("ready", "");
    for (double end = dtime() + 3.5; dtime() < end;) {
      orvex_report_app_status_full(1, 2, 0.5, 4711, 0, 0);
      usleep(1000);  // the channel is mostly empty when the timer posts
    }
  });
  ASSERT_TRUE(tqtest::wait_for_file(slot.file("ready"), 10));
  int from_app = 0, from_timer = 0;
  char buf[MSG_CHANNEL_SIZE];
  for (double end = dtime() + 3.4; dtime() < end;) {
    if (!client->status_out.take(buf)) {
      usleep(20);
      continue;
    }
    std::string m = buf;
    if (m == app_report) {
      ++from_app;
      continue;
    }
    ++from_timer;
    // The timer's progress: the two times and nothing else (no fraction
    // was set).
    EXPECT_EQ(m.rfind("<current_cpu_time>", 0), 0u) << m;
    EXPECT_EQ(tqtest::count_of(m, "\n"), 2) << m;
    EXPECT_NE(m.find("</current_cpu_time>\n<checkpoint_cpu_time>"), std::string::npos) << m;
  }
  EXPECT_EQ(exit_code(app.wait(10)), 0);
  EXPECT_GT(from_app, 0);
  EXPECT_GE(from_timer, 1);
}

}  // namespace
