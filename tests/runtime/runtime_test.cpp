// Runtime start, standalone mode, checkpoint timing, critical sections, the
// timer's heartbeat and control handling, and the exits. Each scenario runs
// the application side in a child process; the test process plays the client
// through the slot's mapped file (or a System V segment).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/full_fs.h"
#include "runtime/graphics.h"
#include "runtime/orvex_api.h"
#include "runtime/runtime_internal.h"
#include "runtime_test_util.h"
#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/xml.h"

using tqtest::AppProcess;
using tqtest::count_of;
using tqtest::exit_code;
using tqtest::read_text;
using tqtest::SlotDir;

namespace {

// The wrapper's start options.
ORVEX_OPTIONS wrapper_options() {
  ORVEX_OPTIONS o{};
  o.is_main_process = 1;
  o.watch_heartbeat = 1;
  o.accept_control = 1;
  return o;
}

// Starts the runtime's common part without the timer thread, so a test can
// drive the ticks itself.
void start_without_timer(const ORVEX_OPTIONS& o) { ASSERT_EQ(init_runtime_common(o), 0); }

void ticks(int n) {
  for (int i = 0; i < n; ++i) timer_tick();
}

// A slot with init data and the client's mapped segment.
struct AttachedSlot {
  SlotDir slot;
  SHARED_CHANNELS* client = nullptr;
  explicit AttachedSlot(const std::function<void(APP_INIT_DATA&)>& adjust = nullptr) {
    APP_INIT_DATA aid = tqtest::default_init_data();
    if (adjust) adjust(aid);
    tqtest::write_init_data_file(slot, aid);
    client = tqtest::create_mmap_segment(slot);
  }
  std::string stderr_text() const { return read_text(slot.file("stderr.txt")); }
};

// ---- start and standalone mode ----

struct StartCase {
  const char* name;
  bool init_data;
  const char* init_text;  // replaces the written init data when set
  size_t mmap_size;       // 0: no mapped file
  bool standalone;
  const char* message;  // expected in stderr.txt, or null for none
};

TEST(RuntimeStart, AttachedOrStandalone) {
  const StartCase cases[] = {
      {"no init data", false, nullptr, 8192, true,
       "Can't open init data file - running in standalone mode\n"},
      {"malformed init data", true, "<app_init_data>\n<slot>3</slot>\n", 8192, true,
       "ERROR: Can't parse init data file (read for 5 seconds) - running in standalone mode\n"},
      {"no mapped file", true, nullptr, 0, true,
       "Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"mapped file too short", true, nullptr, 4096, true,
       "Can't set up shared mem: -1. Will run in standalone mode.\n"},
      {"attached", true, nullptr, 8192, false, nullptr},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SlotDir slot;
    if (c.init_data) tqtest::write_init_data_file(slot, tqtest::default_init_data());
    if (c.init_text) tqtest::write_text(slot.file("init_data.xml"), c.init_text);
    if (c.mmap_size) {
      ASSERT_NE(tqtest::create_mmap_segment(slot, c.mmap_size), nullptr);
    }
    bool standalone = c.standalone;
    bool no_init = !c.init_data;
    AppProcess app(slot, [standalone, no_init] {
      start_without_timer(wrapper_options());
      RUNTIME_STATE& rt = runtime_state();
      EXPECT_EQ(orvex_is_standalone(), standalone ? 1 : 0);
      EXPECT_EQ(rt.segment == nullptr, standalone);
      EXPECT_EQ(rt.options.watch_heartbeat, standalone ? 0 : 1);
      EXPECT_EQ(orvex_current_fraction_done(), -1);
      EXPECT_TRUE(rt.slot_lock.locked);
      if (no_init) {
        APP_INIT_DATA aid;
        orvex_get_init_data(aid);
        EXPECT_EQ(aid.checkpoint_period, 300);
        EXPECT_EQ(checkpoint_interval(), 300);
      }
    });
    EXPECT_EQ(exit_code(app.wait(20)), 0);
    std::string err = read_text(slot.file("stderr.txt"));
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("standalone"), std::string::npos) << err;
    }
    EXPECT_TRUE(tqtest::exists(slot.file("orvex_lockfile")));
  }
}

// A client caught rewriting init_data.xml leaves it torn for a moment: the
// runtime reads it again and attaches once it is whole.
TEST(RuntimeStart, TornInitDataIsReadAgainUntilWhole) {
  SlotDir slot;
  ASSERT_NE(tqtest::create_mmap_segment(slot), nullptr);
  tqtest::write_text(slot.file("init_data.xml"), "<app_init_data>\n<slot>3</slot>\n<wu_na");
  std::string whole_path = slot.file("init_data.whole");
  FILE* f = fopen(whole_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  write_init_data(f, tqtest::default_init_data());
  fclose(f);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The client finishes its write a second and a half later.
    usleep(1500000);
    _exit(rename(whole_path.c_str(), slot.file("init_data.xml").c_str()) == 0 ? 0 : 1);
  }
  AppProcess app(slot, [] {
    start_without_timer(wrapper_options());
    EXPECT_EQ(orvex_is_standalone(), 0);
    EXPECT_NE(runtime_state().segment, nullptr);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(exit_code(status), 0);
  std::string err = read_text(slot.file("stderr.txt"));
  EXPECT_EQ(err.find("standalone"), std::string::npos) << err;
}

// The runtime keeps two descriptors open, the slot lock and the eventfd that
// wakes the application for a control message, and no child process
// (VBoxManage, the VM) may inherit them; the calls that open files close them
// again.
TEST(RuntimeStart, KeepsOnlyTheLockDescriptorAndItIsCloseOnExec) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    auto open_fds = [] {
      std::vector<int> fds;
      DIR* d = opendir("/proc/self/fd");
      if (!d) return fds;
      int own = dirfd(d);
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
      }
      closedir(d);
      return fds;
    };
    std::vector<int> before = open_fds();
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    ASSERT_EQ(orvex_send_trickle_up("v", "t"), 0);
    ASSERT_EQ(orvex_upload_file("out"), 0);
    orvex_save_graphics_status(1, 2, 0.5);
    ASSERT_NE(orvex_create_graphics_segment("viewer", 4096), nullptr);
    std::vector<int> added;
    for (int fd : open_fds()) {
      if (std::find(before.begin(), before.end(), fd) == before.end()) added.push_back(fd);
    }
    std::sort(added.begin(), added.end());
    std::vector<int> kept = {runtime_state().slot_lock.fd, runtime_state().control_wake_fd};
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(added, kept);
    for (int fd : added) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

TEST(RuntimeStart, LogPrefixIsTimeAndPid) {
  char buf[64];
  orvex_log_prefix(buf, sizeof buf);
  int h, m, s, pid;
  ASSERT_EQ(sscanf(buf, "%2d:%2d:%2d (%d):", &h, &m, &s, &pid), 4) << buf;
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(buf[strlen(buf) - 1], ':');
  char tiny[5];
  orvex_log_prefix(tiny, sizeof tiny);
  EXPECT_EQ(strlen(tiny), 4u);
}

// The timer thread's lines read the local time without localtime_r: they
// show the same time as the application's, also in zones a fraction of an
// hour off UTC on either side (where a slip to UTC or a bad wrap would show).
TEST(RuntimeStart, TimerLogPrefixIsTheLocalTime) {
  SlotDir slot;
  AppProcess app(slot, [] {
    for (const char* zone : {"XST-5:45", "YST+9:30", "UTC0"}) {
      SCOPED_TRACE(zone);
      setenv("TZ", zone, 1);
      tzset();
      note_utc_offset();
      char app_prefix[64], timer_prefix[64];
      // Again if a second boundary fell between the two.
      for (int i = 0; i < 3; ++i) {
        orvex_log_prefix(app_prefix, sizeof app_prefix);
        timer_log_prefix(timer_prefix, sizeof timer_prefix);
        if (strcmp(app_prefix, timer_prefix) == 0) break;
      }
      EXPECT_STREQ(timer_prefix, app_prefix);
    }
    char tiny[5];
    timer_log_prefix(tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 4u);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// ---- checkpoint timing and critical sections ----

TEST(CheckpointTiming, IntervalFromPeriodAndFloor) {
  struct {
    double period;
    int floor;
    int interval;
  } cases[] = {{0, 0, 300}, {45.9, 0, 45}, {60, 120, 120}, {600, 10, 600}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.period);
    AttachedSlot s([&](APP_INIT_DATA& aid) { aid.checkpoint_period = c.period; });
    int floor = c.floor, interval = c.interval;
    AppProcess app(s.slot, [floor, interval] {
      start_without_timer(wrapper_options());
      orvex_set_checkpoint_floor(floor);
      EXPECT_EQ(checkpoint_interval(), interval);
    });
    EXPECT_EQ(exit_code(app.wait(20)), 0);
  }
}

TEST(CheckpointTiming, CountdownFloorAndNestedSections) {
  AttachedSlot s([](APP_INIT_DATA& aid) {
    aid.checkpoint_period = 2;
    aid.wu_cpu_time = 100;
  });
  AppProcess app(s.slot, [] {
    start_without_timer(wrapper_options());
    RUNTIME_STATE& rt = runtime_state();
    ticks(19);
    EXPECT_EQ(orvex_time_to_checkpoint(), 0);
    ticks(1);
    ASSERT_EQ(orvex_time_to_checkpoint(), 1);
    EXPECT_EQ(orvex_time_to_checkpoint(), 1);  // not completed: a second section
    EXPECT_EQ(rt.critical_depth.load(), 2);
    orvex_checkpoint_completed();
    EXPECT_EQ(rt.critical_depth.load(), 1);
    EXPECT_EQ(orvex_time_to_checkpoint(), 0);
    EXPECT_EQ(rt.seconds_to_checkpoint.load(), 2);
    double cpu = 0;
    orvex_last_cpu_time(&cpu);
    EXPECT_GE(cpu, 100);
    EXPECT_EQ(rt.checkpoint_cpu_time.load(), cpu);
    orvex_leave_critical_section();
    orvex_leave_critical_section();  // one more than entered
    EXPECT_EQ(rt.critical_depth.load(), 0);
    orvex_enter_critical_section();
    EXPECT_EQ(rt.critical_depth.load(), 1);
    orvex_leave_critical_section();

    // A floor above the remaining time raises the countdown.
    rt.seconds_to_checkpoint.store(10);
    orvex_set_checkpoint_floor(600);
    EXPECT_EQ(rt.seconds_to_checkpoint.load(), 600);
    orvex_set_checkpoint_floor(5);
    EXPECT_EQ(rt.seconds_to_checkpoint.load(), 600);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// ---- heartbeat and client process ----

TEST(Heartbeat, LostAfterThirtySecondsOfTicksWithoutClientPid) {
  struct {
    const char* name;
    int post_at_tick;  // -1: nothing posted
    const char* message;
    int first_gone_tick;
  } cases[] = {
      {"no heartbeat at all", -1, "", 310},
      {"heartbeat at tick 200", 200, "<heartbeat/>", 510},
      {"working-set values only", 200, "<wss>5</wss>", 310},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s;
    int post_at = c.post_at_tick;
    std::string msg = c.message;
    int expected = c.first_gone_tick;
    SHARED_CHANNELS* client = s.client;
    AppProcess app(s.slot, [post_at, msg, expected, client] {
      start_without_timer(wrapper_options());
      int first = -1;
      for (int t = 1; t <= 600; ++t) {
        if (t == post_at) client->heartbeat_in.post(msg.c_str());
        timer_tick();
        if (first < 0 && orvex_status_flags().no_heartbeat.load()) first = t;
      }
      EXPECT_EQ(first, expected);
    });
    EXPECT_EQ(exit_code(app.wait(20)), 0);
    // Without acting on it, the runtime repeats the message every second.
    int repeats = (600 - expected) / 10 + 1;
    std::string err = s.stderr_text();
    EXPECT_EQ(count_of(err, " No heartbeat from client for 30 sec - exiting\n"), repeats);
    EXPECT_EQ(count_of(err, " timer handler: client dead, exiting\n"), repeats);
  }
}

TEST(Heartbeat, ClientPidIsProbedEveryTenSeconds) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  struct {
    const char* name;
    int pid;
    int first_gone_tick;  // -1: never within the run
  } cases[] = {{"live client", getpid(), -1}, {"dead client", dead, 100}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s([&](APP_INIT_DATA& aid) { aid.client_pid = c.pid; });
    int expected = c.first_gone_tick;
    AppProcess app(s.slot, [expected] {
      start_without_timer(wrapper_options());
      int first = -1;
      // No heartbeat ever: with a pid the heartbeat window does not count.
      for (int t = 1; t <= 1000; ++t) {
        timer_tick();
        if (first < 0 && orvex_status_flags().no_heartbeat.load()) first = t;
      }
      EXPECT_EQ(first, expected);
    });
    EXPECT_EQ(exit_code(app.wait(30)), 0);
    std::string err = s.stderr_text();
    EXPECT_EQ(err.find("No heartbeat"), std::string::npos);
    EXPECT_EQ(err.find("ORVEX client no longer exists - exiting\n") != std::string::npos,
              expected > 0);
  }
}

TEST(Heartbeat, WorkingSetAndNetworkSuspension) {
  AttachedSlot s;
  SHARED_CHANNELS* client = s.client;
  AppProcess app(s.slot, [client] {
    start_without_timer(wrapper_options());
    struct {
      const char* message;
      double wss, max_wss;
      int network_suspended;
    } steps[] = {
        {"<heartbeat/><wss>1000</wss><max_wss>2000</max_wss>", 1000, 2000, 0},
        {"<heartbeat/><wss>nan</wss>", 1000, 2000, 0},
        {"<heartbeat/>\n<suspend_network/>", 1000, 2000, 1},
        {"<heartbeat/>", 1000, 2000, 0},
        {"<max_wss>inf</max_wss><suspend_network>1</suspend_network><wss>3e9</wss>", 3e9, 2000, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 3e9, 2000, 0},
    };
    const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
    for (auto& st : steps) {
      SCOPED_TRACE(st.message);
      ASSERT_TRUE(client->heartbeat_in.post(st.message));
      timer_tick();
      EXPECT_FALSE(client->heartbeat_in.is_full());
      EXPECT_EQ(f.wss.load(), st.wss);
      EXPECT_EQ(f.max_wss.load(), st.max_wss);
      EXPECT_EQ(f.network_suspended.load(), st.network_suspended);
    }
    ORVEX_STATUS copy;
    orvex_get_status(&copy);
    EXPECT_EQ(copy.wss, 3e9);
    EXPECT_EQ(copy.network_suspended, 0);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// ---- control messages, flags only (the wrapper's way) ----

TEST(Control, MessagesSetFlagsWithoutActing) {
  AttachedSlot s;
  SHARED_CHANNELS* client = s.client;
  AppProcess app(s.slot, [client] {
    start_without_timer(wrapper_options());
    RUNTIME_STATE& rt = runtime_state();
    struct {
      const char* message;
      int suspended, quit, abort, reread;
    } steps[] = {
        {"<suspend/>", 1, 0, 0, 0},          {"<resume/>", 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0}, {"<reread_app_info/>", 0, 0, 0, 1},
        {"<suspend/>", 1, 0, 0, 1},          {"<quit/>", 1, 1, 0, 1},
        {"<abort/>\n<resume/>", 0, 1, 1, 1}, {"<something_else/>", 0, 1, 1, 1},
    };
    const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
    for (auto& st : steps) {
      SCOPED_TRACE(st.message);
      ASSERT_TRUE(client->control_in.post(st.message));
      timer_tick();
      EXPECT_EQ(f.suspended.load(), st.suspended);
      EXPECT_EQ(f.quit_request.load(), st.quit);
      EXPECT_EQ(f.abort_request.load(), st.abort);
      EXPECT_EQ(f.reread_app_info.load(), st.reread);
    }
    orvex_set_reread_app_info(0);
    EXPECT_EQ(f.reread_app_info.load(), 0);
    EXPECT_FALSE(rt.worker_exit_requested.load());

    orvex_request_network();
    EXPECT_EQ(orvex_poll_network(), 1);
    client->control_in.post("<network_available/>");
    timer_tick();
    EXPECT_EQ(orvex_poll_network(), 0);

    // Elapsed time stops while suspended; the tick count does not. The tick
    // that takes a message still counts in the state before it.
    client->control_in.post("<suspend/>");
    timer_tick();
    double elapsed = orvex_elapsed_seconds();
    int tick = rt.tick_count.load();
    ticks(20);
    EXPECT_EQ(orvex_elapsed_seconds(), elapsed);
    EXPECT_EQ(rt.tick_count.load(), tick + 20);
    client->control_in.post("<resume/>");
    ticks(10);
    EXPECT_NEAR(orvex_elapsed_seconds(), elapsed + 0.9, 1e-9);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// The messages the application must act on at once wake its wait; the
// others (and a repeated loss of the heartbeat) do not. Driven ticks, and a
// wait of 0 s that only tells whether a wake-up is pending.
TEST(Control, ActionMessagesAndLostHeartbeatWakeTheWait) {
  AttachedSlot s;
  SHARED_CHANNELS* client = s.client;
  AppProcess app(s.slot, [client] {
    start_without_timer(wrapper_options());
    EXPECT_EQ(orvex_wait_for_control(0), 0) << "nothing yet";
    struct {
      const char* message;
      int wakes;
    } steps[] = {
        {"<suspend/>", 1},         {"<resume/>", 1},
        {"<reread_app_info/>", 0}, {"<network_available/>", 0},
        {"<something_else/>", 0},  {"<quit/>", 1},
        {"<abort/>", 1},
    };
    for (auto& st : steps) {
      SCOPED_TRACE(st.message);
      ASSERT_TRUE(client->control_in.post(st.message));
      timer_tick();
      EXPECT_EQ(orvex_wait_for_control(0), st.wakes);
      EXPECT_EQ(orvex_wait_for_control(0), 0) << "one wake-up per message";
    }
    // Two messages before the application waits: one wake-up is enough.
    ASSERT_TRUE(client->control_in.post("<suspend/>"));
    timer_tick();
    ASSERT_TRUE(client->control_in.post("<resume/>"));
    timer_tick();
    EXPECT_EQ(orvex_wait_for_control(0), 1);
    EXPECT_EQ(orvex_wait_for_control(0), 0);

    // No heartbeat for 30 s: woken when it is first found lost, not again
    // at the repeats of the message.
    int woken = 0;
    while (!orvex_status_flags().no_heartbeat.load() && runtime_state().tick_count.load() < 400) {
      timer_tick();
    }
    woken += orvex_wait_for_control(0);
    ticks(30);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(orvex_wait_for_control(0), 0);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// A waiting application thread returns as soon as the timer thread has taken
// a quit, long before its wait is up.
TEST(RealTime, WaitForControlReturnsWhenAQuitArrives) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    tqtest::write_text("ready", "");
    // The time running out answers 0.
    EXPECT_EQ(orvex_wait_for_control(60), 1);
    EXPECT_EQ(orvex_status_flags().quit_request.load(), 1);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("ready"), 10));
  ASSERT_TRUE(s.client->control_in.post("<quit/>"));
  EXPECT_EQ(exit_code(app.wait(70)), 0);
}

// Not acting on control, the main thread gets no signals at all: its sleeps
// run to their end while the timer thread takes control messages, and the
// progress reports still carry the process's CPU time.
TEST(Control, IdleMainThreadSleepsUninterruptedWhileControlIsHandled) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    o.report_status = 1;
    ASSERT_EQ(orvex_init_options(&o), 0);
    while (worker_cpu_seconds() < 0.3) {
    }
    tqtest::write_text("ready", "");
    const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
    // At least 3 s of sleeping, and on until both flags are seen.
    double end = dtime() + 20;
    for (int i = 0; i < 6 || !(f.suspended.load() && f.quit_request.load()); ++i) {
      if (dtime() > end) break;
      struct timespec ts = {0, 500 * 1000 * 1000};
      ASSERT_EQ(nanosleep(&ts, nullptr), 0) << "sleep " << i << ": " << strerror(errno);
    }
    EXPECT_EQ(f.suspended.load(), 1);
    EXPECT_EQ(f.quit_request.load(), 1);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("ready"), 10));
  double reported = 0;
  for (double end = dtime() + 10; reported < 0.3 && dtime() < end; usleep(20000)) {
    char buf[MSG_CHANNEL_SIZE];
    if (s.client->status_out.take(buf)) line_parse_double(buf, "<current_cpu_time>", reported);
  }
  EXPECT_GE(reported, 0.3);
  ASSERT_TRUE(s.client->control_in.post("<suspend/>"));
  for (double end = dtime() + 5; s.client->control_in.is_full() && dtime() < end;) usleep(20000);
  ASSERT_TRUE(s.client->control_in.post("<quit/>"));
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// Acting on control, ticks driven by the test: inside a critical section a
// suspend only waits, and a resume before the section ends cancels it, so
// leaving the section does not hold the main thread.
TEST(Control, ActOnControlSuspendInsideCriticalSectionCanBeCancelled) {
  AttachedSlot s;
  SHARED_CHANNELS* client = s.client;
  AppProcess app(s.slot, [client] {
    ORVEX_OPTIONS o = wrapper_options();
    o.watch_heartbeat = 0;
    o.act_on_control = 1;
    start_without_timer(o);
    RUNTIME_STATE& rt = runtime_state();
    const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
    struct {
      bool enter, leave;  // the critical section around the message
      const char* message;
      bool pending;
      int suspended;
    } steps[] = {
        {true, false, "<suspend/>", true, 0},          {false, true, "<resume/>", false, 0},
        {false, false, "<suspend/>", false, 1},        {false, false, "<resume/>", false, 0},
        {true, true, "<suspend/><resume/>", false, 0},
    };
    for (auto& st : steps) {
      SCOPED_TRACE(st.message);
      if (st.enter) orvex_enter_critical_section();
      ASSERT_TRUE(client->control_in.post(st.message));
      timer_tick();
      EXPECT_EQ(rt.suspend_pending.load(), st.pending);
      EXPECT_EQ(f.suspended.load(), st.suspended);
      // Would hold forever (no resume comes) if the suspend were still due.
      if (st.leave) orvex_leave_critical_section();
      EXPECT_EQ(f.suspended.load(), st.suspended);
    }
    EXPECT_FALSE(rt.worker_exit_requested.load());
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// ---- acting on control: real timer thread, the test posts as the client ----

// A quit or abort ends the task at once outside critical sections, at the
// end of the section inside one, and also when the client has suspended the
// task: its main thread is then busy in stdio, so the suspend usually holds it
// with a stream locked.
TEST(Control, ActOnControlQuitAndAbort) {
  enum Where { OUTSIDE, IN_CRITICAL_SECTION, SUSPENDED };
  struct {
    const char* name;
    const char* message;
    Where where;
    int exit_status;
  } cases[] = {
      {"quit", "<quit/>", OUTSIDE, 0},
      {"abort", "<abort/>", OUTSIDE, 194},
      {"quit deferred", "<quit/>", IN_CRITICAL_SECTION, 0},
      {"abort deferred", "<abort/>", IN_CRITICAL_SECTION, 194},
      {"quit while suspended", "<quit/>", SUSPENDED, 0},
      {"abort while suspended", "<abort/>", SUSPENDED, 194},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s;
    Where where = c.where;
    AppProcess app(s.slot, [where] {
      ORVEX_OPTIONS o = wrapper_options();
      o.watch_heartbeat = 0;
      o.act_on_control = 1;
      ASSERT_EQ(orvex_init_options(&o), 0);
      if (where == SUSPENDED) {
        FILE* sink = fopen("/dev/null", "we");
        ASSERT_NE(sink, nullptr);
        tqtest::write_text("ready", "");
        for (;;) fprintf(sink, "%s %d\n", "busy", 42);
      }
      bool critical = where == IN_CRITICAL_SECTION;
      if (critical) orvex_enter_critical_section();
      tqtest::write_text("ready", "");
      const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
      double deadline = dtime() + 10;
      while (dtime() < deadline && !f.quit_request.load() && !f.abort_request.load()) {
        orvex_sleep(0.05);
      }
      if (!critical) {
        orvex_sleep(10);  // the exit comes from the SIGALRM handler
        _exit(98);
      }
      orvex_sleep(1.0);  // still alive inside the section
      tqtest::write_text("leaving", "");
      orvex_leave_critical_section();
      _exit(99);
    });
    ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("ready"), 10));
    if (where == SUSPENDED) {
      ASSERT_TRUE(s.client->control_in.post("<suspend/>"));
      for (double end = dtime() + 10; dtime() < end && s.client->control_in.is_full();) {
        orvex_sleep(0.05);
      }
      orvex_sleep(1.0);  // the next alarm holds the main thread
      ASSERT_TRUE(app.running());
    }
    ASSERT_TRUE(s.client->control_in.post(c.message));
    EXPECT_EQ(exit_code(app.wait(20)), c.exit_status);
    EXPECT_EQ(tqtest::exists(s.slot.file("leaving")), where == IN_CRITICAL_SECTION);
    EXPECT_FALSE(tqtest::exists(s.slot.file("orvex_lockfile")));
    EXPECT_FALSE(tqtest::exists(s.slot.file("orvex_finish_called")));
  }
}

// A suspend holds the main thread until the resume. One that arrives inside a
// critical section waits for its end: the main thread runs on until it leaves
// the section, and is held from then on.
TEST(Control, ActOnControlSuspendHoldsTheMainThread) {
  for (bool critical : {false, true}) {
    SCOPED_TRACE(critical ? "arriving inside a critical section" : "arriving outside one");
    AttachedSlot s;
    AppProcess app(s.slot, [critical] {
      ORVEX_OPTIONS o = wrapper_options();
      o.watch_heartbeat = 0;
      o.act_on_control = 1;
      ASSERT_EQ(orvex_init_options(&o), 0);
      if (critical) {
        orvex_enter_critical_section();
        tqtest::write_text("ready", "");
        RUNTIME_STATE& rt = runtime_state();
        double deadline = dtime() + 10;
        while (dtime() < deadline && !rt.suspend_pending.load()) orvex_sleep(0.02);
        EXPECT_EQ(orvex_status_flags().suspended.load(), 0);
        orvex_sleep(0.5);  // not held inside the section
        tqtest::write_text("leaving", "");
        orvex_leave_critical_section();
      }
      // Progress of the main thread, visible to the client as a file size,
      // until the client says stop.
      while (!tqtest::exists("stop")) {
        FILE* f = fopen("progress", "ae");
        fputc('x', f);
        fclose(f);
        orvex_sleep(0.02);
      }
      orvex_finish(0);
    });
    auto progress = [&] { return read_text(s.slot.file("progress")).size(); };
    if (critical) {
      ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("ready"), 10));
      ASSERT_TRUE(s.client->control_in.post("<suspend/>"));
      ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("leaving"), 10));
    } else {
      ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("progress"), 10));
      ASSERT_TRUE(s.client->control_in.post("<suspend/>"));
    }
    // Held: the file stops growing (or never starts), soon even on a loaded
    // machine.
    size_t held = progress();
    bool stopped = false;
    for (double since = dtime(), deadline = dtime() + 10; dtime() < deadline;) {
      orvex_sleep(0.1);
      size_t now = progress();
      if (now != held) {
        held = now;
        since = dtime();
      } else if (dtime() - since >= 1.5) {
        stopped = true;
        break;
      }
    }
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(s.client->control_in.post("<resume/>"));
    // The handler looks again once a second.
    double deadline = dtime() + 5;
    while (progress() == held && dtime() < deadline) orvex_sleep(0.05);
    EXPECT_GT(progress(), held);
    tqtest::write_text(s.slot.file("stop"), "");
    EXPECT_EQ(exit_code(app.wait(30)), 0);
  }
}

// Acting on control, the alarm that holds the main thread for a suspend can
// find it anywhere. Each case keeps the main thread busy in a call that takes
// a lock the timer thread needs too: a runtime mutex, standard error's stream
// lock, the time zone lock or the stream list lock. While the task is held the
// client makes the timer take that lock (an upload status notice, whose bad
// file is logged; the graphics address goes out every second; a control
// message). A hold inside the call must not leave the timer waiting for it:
// every resume and the final quit still come through. The cases run side by
// side, several rounds each, so that a hold inside the call is all but certain.
TEST(Control, ActOnControlHeldMainThreadNeverStopsTheTimer) {
  static const struct {
    const char* name;
    void (*step)(long i);
    bool manage_descendants = false;  // the timer then walks /proc at a suspend and a quit
  } cases[] = {
      {"graphics address",
       [](long) {
         orvex_web_graphics_url(
             "http://localhost:8080/a/rather/long/address/so/that/the/copy/under/the/lock/takes/"
             "most/of/the/call/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
       }},
      {"upload status", [](long) { orvex_upload_status("good"); }},
      {"critical section",
       [](long) {
         orvex_enter_critical_section();
         orvex_leave_critical_section();
       }},
      {"standard error", [](long i) { fprintf(stderr, "step %ld\n", i); }},
      {"local time",
       [](long) {
         static const time_t now = time(nullptr);
         struct tm tm;
         localtime_r(&now, &tm);
       }},
      {"flush of every stream", [](long) { fflush(nullptr); }},
      {"flush of every stream, descendants managed", [](long) { fflush(nullptr); }, true},
  };
  struct Run {
    const char* name;
    AttachedSlot s;
    std::atomic<long>* steps;  // counted by the child in memory shared with it
    std::unique_ptr<AppProcess> app;
    bool failed = false;
  };
  const size_t n = sizeof cases / sizeof cases[0];
  void* shared = mmap(nullptr, n * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  std::vector<std::unique_ptr<Run>> runs;
  for (size_t i = 0; i < n; ++i) {
    auto r = std::make_unique<Run>();
    r->name = cases[i].name;
    r->steps = new (static_cast<std::atomic<long>*>(shared) + i) std::atomic<long>(0);
    tqtest::write_text(r->s.slot.file("orvex_ufs_good"), "<status>0</status>\n");
    tqtest::write_text(r->s.slot.file("orvex_ufs_bad"), "no status here\n");
    std::atomic<long>* steps = r->steps;
    void (*step)(long) = cases[i].step;
    int manage = cases[i].manage_descendants ? 1 : 0;
    r->app = std::make_unique<AppProcess>(r->s.slot, [steps, step, manage] {
      ORVEX_OPTIONS o = wrapper_options();
      o.watch_heartbeat = 0;
      o.act_on_control = 1;
      o.manage_descendants = manage;
      ASSERT_EQ(orvex_init_options(&o), 0);
      ASSERT_EQ(orvex_upload_file("good"), 0);  // the timer then reads upload notices
      for (long i = 1;; ++i) {
        step(i);
        steps->store(i, std::memory_order_relaxed);
      }
    });
    runs.push_back(std::move(r));
  }
  auto post_control = [](Run& r, const char* message) {
    for (double end = dtime() + 10; dtime() < end && r.s.client->control_in.is_full();) {
      orvex_sleep(0.02);
    }
    if (!r.s.client->control_in.post(message)) {
      ADD_FAILURE() << r.name << ": " << message << " not taken";
      r.failed = true;
    }
  };
  // Until every child still in the test has taken a step since the call
  // (moving), or none for half a second (held); a child that does not is
  // reported and left out from then on.
  auto wait_all = [&](bool moving) {
    std::vector<long> seen;
    for (auto& r : runs) seen.push_back(r->steps->load());
    std::vector<double> since(runs.size(), dtime());
    std::vector<bool> ok(runs.size(), false);
    for (double end = dtime() + 10; dtime() < end;) {
      orvex_sleep(0.05);
      bool all = true;
      for (size_t i = 0; i < runs.size(); ++i) {
        long now = runs[i]->steps->load();
        if (moving) {
          ok[i] = ok[i] || now != seen[i];
        } else {
          if (now != seen[i]) {
            seen[i] = now;
            since[i] = dtime();
          }
          ok[i] = dtime() - since[i] >= 0.5;
        }
        all = all && (runs[i]->failed || ok[i]);
      }
      if (all) break;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i]->failed || ok[i]) continue;
      ADD_FAILURE() << runs[i]->name << (moving ? ": not resumed" : ": not held");
      runs[i]->failed = true;
    }
  };
  wait_all(true);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& r : runs) {
      if (!r->failed) post_control(*r, "<suspend/>");
    }
    wait_all(false);
    for (auto& r : runs) {
      if (!r->failed) r->s.client->trickle_down_in.post("<upload_file_status/>");
    }
    orvex_sleep(1.2);  // a graphics send comes once a second
    for (auto& r : runs) {
      if (!r->failed) post_control(*r, "<resume/>");
    }
    wait_all(true);
  }
  for (auto& r : runs) {
    if (!r->failed) post_control(*r, "<suspend/>");
  }
  wait_all(false);
  for (auto& r : runs) {
    if (r->failed) continue;
    post_control(*r, "<quit/>");
    EXPECT_EQ(exit_code(r->app->wait(10)), 0) << r->name;
  }
  munmap(shared, n * sizeof(std::atomic<long>));
}

// ---- exits ----

TEST(Exit, FinishAndTemporaryExitFiles) {
  struct {
    const char* name;
    std::function<void()> call;
    int exit_status;
    const char* file;
    const char* content;
  } cases[] = {
      {"finish with notice", [] { orvex_finish_message(3, "disk full", true); }, 3,
       "orvex_finish_called", "3\ndisk full\nnotice\n"},
      {"finish with message", [] { orvex_finish_message(3, "disk full", false); }, 3,
       "orvex_finish_called", "3\ndisk full\n\n"},
      {"finish", [] { orvex_finish(3); }, 3, "orvex_finish_called", "3\n"},
      {"temporary exit",
       [] { orvex_temporary_exit(86400, "VM job unmanageable, restarting later.", false); }, 0,
       "orvex_temporary_exit", "86400\nVM job unmanageable, restarting later.\n"},
      {"temporary exit with notice", [] { orvex_temporary_exit(60, "later", true); }, 0,
       "orvex_temporary_exit", "60\nlater\nnotice\n"},
      {"temporary exit without reason", [] { orvex_temporary_exit(5); }, 0, "orvex_temporary_exit",
       "5\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s;
    auto call = c.call;
    AppProcess app(s.slot, [call] {
      ORVEX_OPTIONS o = wrapper_options();
      ASSERT_EQ(orvex_init_options(&o), 0);
      call();
      _exit(99);
    });
    EXPECT_EQ(exit_code(app.wait(20)), c.exit_status);
    EXPECT_EQ(read_text(s.slot.file(c.file)), c.content);
    EXPECT_FALSE(tqtest::exists(s.slot.file("orvex_lockfile")));
  }
}

// With manage_descendants the exit takes the task's other processes along.
TEST(Exit, ManagedDescendantsAreTerminated) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    o.manage_descendants = 1;
    ASSERT_EQ(orvex_init_options(&o), 0);
    pid_t helper = fork();
    if (helper == 0) {
      for (;;) pause();
    }
    tqtest::write_text("helper_pid", std::to_string(helper));
    orvex_finish(0);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
  pid_t helper = std::stoi(read_text(s.slot.file("helper_pid")));
  std::string stat;
  double deadline = dtime() + 5;
  do {
    stat = read_text("/proc/" + std::to_string(helper) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
    orvex_sleep(0.05);
  } while (dtime() < deadline);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  if (!stat.empty() && stat.find(") Z ") == std::string::npos) kill(helper, SIGKILL);
}

TEST(Exit, OnlyTheMainProcessWritesTheFinishFile) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o{};
    ASSERT_EQ(orvex_init_options(&o), 0);
    orvex_finish_message(4, "m", true);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 4);
  EXPECT_FALSE(tqtest::exists(s.slot.file("orvex_finish_called")));
  EXPECT_NE(s.stderr_text().find(" called orvex_finish(4)\n"), std::string::npos);
}

TEST(Exit, TemporaryExitReturnsWhenItsFileCannotBeCreated) {
  AttachedSlot s;
  // A directory of that name makes the file impossible to create.
  ASSERT_EQ(mkdir(s.slot.file("orvex_temporary_exit").c_str(), 0700), 0);
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    EXPECT_EQ(orvex_temporary_exit(60, "x", false), ERR_FOPEN);
    EXPECT_TRUE(runtime_state().slot_lock.locked);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
}

// On a full disk neither marker can be filled: the failure is logged with
// its reason, no empty or torn marker is left for the client to misread, and
// the process still ends with the status it was asked to end with.
TEST(Exit, MarkerThatDoesNotFitIsLoggedAndTheStatusStands) {
  struct {
    const char* name;
    std::function<void()> call;
    int exit_status;
    const char* file;
  } cases[] = {
      {"finish", [] { orvex_finish_message(3, "disk full", true); }, 3, "orvex_finish_called"},
      {"temporary exit", [] { orvex_temporary_exit(86400, "later", false); }, 0,
       "orvex_temporary_exit"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tq_test::FullFs fs;
    if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
    ASSERT_TRUE(fs.fill());
    SlotDir logs;  // standard error goes here, off the full disk
    auto call = c.call;
    std::string slot = fs.path();
    std::string log_path = logs.file("stderr.txt");
    AppProcess app(logs, [call, slot, log_path] {
      int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0 || chdir(slot.c_str()) != 0) _exit(121);
      runtime_state().options.is_main_process = 1;
      call();
      _exit(99);
    });
    EXPECT_EQ(exit_code(app.wait(20)), c.exit_status);
    std::string log = read_text(log_path);
    EXPECT_EQ(
        tqtest::count_of(log, std::string(" Can't write ") + c.file + ": No space left on device"),
        1)
        << log;
    EXPECT_FALSE(tqtest::exists(fs.file(c.file)));
    EXPECT_FALSE(tqtest::exists(fs.file(std::string(c.file) + ".tmp")));
  }
}

TEST(Exit, FinishSendsOneLastProgressReport) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    o.report_status = 1;
    ASSERT_EQ(orvex_init_options(&o), 0);
    orvex_sleep(2.5);
    orvex_finish(0);
  });
  // Take every message until the process ends; only the finishing one
  // carries a fraction (none was set before).
  int with_fraction = 0, total = 0;
  char buf[MSG_CHANNEL_SIZE];
  bool running = true;
  while (running) {
    running = app.running();  // one more look at the channel after the end
    if (s.client->status_out.take(buf)) {
      ++total;
      std::string m = buf;
      if (m.find("<fraction_done>1.000000e+00</fraction_done>") != std::string::npos) {
        ++with_fraction;
      }
      EXPECT_EQ(m.find("<fraction_done>-"), std::string::npos);
    }
    usleep(5000);
  }
  EXPECT_EQ(with_fraction, 1);
  EXPECT_GE(total, 3);
}

// ---- real time: heartbeat window, client process, slot lock ----

// The guest's last trickles often go out in the task's final pass. Once the
// task has finished no later run sends them, so the finish waits (within a
// bound) until the client has taken each one; a client that takes none does
// not hold the end for long, and the loss is logged.
TEST(RealTime, FinishHandsEveryWaitingTrickleToTheClient) {
  for (bool collects : {true, false}) {
    SCOPED_TRACE(collects ? "client collects" : "client never collects");
    AttachedSlot s;
    AppProcess app(s.slot, [] {
      ORVEX_OPTIONS o = wrapper_options();
      ASSERT_EQ(orvex_init_options(&o), 0);
      for (const char* v : {"a", "b", "c"}) ASSERT_EQ(orvex_send_trickle_up(v, ""), 0);
      orvex_finish(0);
    });
    std::vector<std::string> collected;
    char buf[MSG_CHANNEL_SIZE];
    double started = dtime();
    for (bool running = true; running;) {
      running = app.running();
      if (collects && s.client->trickle_up_out.take(buf)) {
        collected.push_back(read_text(s.slot.file("trickle_up.xml")));
        unlink(s.slot.file("trickle_up.xml").c_str());
      }
      usleep(20000);
    }
    EXPECT_EQ(read_text(s.slot.file("orvex_finish_called")), "0\n");
    if (collects) {
      const std::vector<std::string> expected = {"<variety>a</variety>\n", "<variety>b</variety>\n",
                                                 "<variety>c</variety>\n"};
      EXPECT_EQ(collected, expected);
      EXPECT_EQ(s.stderr_text().find("not collected"), std::string::npos);
    } else {
      EXPECT_LT(dtime() - started, 20);
      EXPECT_NE(s.stderr_text().find("2 trickle message(s) not collected by the client"),
                std::string::npos)
          << s.stderr_text();
    }
  }
}

TEST(RealTime, HeartbeatsKeepTheTaskAliveAndTheirLossIsFlagged) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    double deadline = dtime() + 60;
    while (dtime() < deadline && !orvex_status_flags().no_heartbeat.load()) orvex_sleep(0.05);
    tqtest::write_text("lost_at", std::to_string(dtime()));
    orvex_sleep(2.5);
    orvex_finish(0);
  });
  double last = 0;
  for (int i = 0; i < 5; ++i) {
    while (s.client->heartbeat_in.is_full()) usleep(10000);
    s.client->heartbeat_in.post("<heartbeat/>");
    last = dtime();
    orvex_sleep(1.0);
  }
  EXPECT_EQ(exit_code(app.wait(60)), 0);
  double lost_at = std::stod(read_text(s.slot.file("lost_at")));
  EXPECT_GE(lost_at - last, 29.5);
  // The exact tick is checked with driven ticks above; here only that real
  // time follows, with room for a loaded machine's slower ticks.
  EXPECT_LE(lost_at - last, 34);
  EXPECT_GE(count_of(s.stderr_text(), "No heartbeat from client for 30 sec - exiting\n"), 2);
}

TEST(RealTime, DeadClientIsNoticedWithinTenSeconds) {
  pid_t client_pid = fork();
  if (client_pid == 0) {
    pause();
    _exit(0);
  }
  AttachedSlot s([&](APP_INIT_DATA& aid) { aid.client_pid = client_pid; });
  AppProcess app(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    double deadline = dtime() + 40;
    while (dtime() < deadline && !orvex_status_flags().no_heartbeat.load()) orvex_sleep(0.05);
    tqtest::write_text("lost_at", std::to_string(dtime()));
    orvex_finish(0);
  });
  orvex_sleep(3);
  kill(client_pid, SIGKILL);
  waitpid(client_pid, nullptr, 0);
  double died = dtime();
  EXPECT_EQ(exit_code(app.wait(60)), 0);
  double lost_at = std::stod(read_text(s.slot.file("lost_at")));
  EXPECT_GT(lost_at, died);
  // At most 100 ticks after the death (checked exactly with driven ticks),
  // with room for a loaded machine's slower ticks.
  EXPECT_LE(lost_at - died, 12);
  EXPECT_NE(s.stderr_text().find("ORVEX client no longer exists - exiting\n"), std::string::npos);
}

TEST(RealTime, SecondProcessInTheSlotWaitsThenExitsTemporarily) {
  AttachedSlot s;
  AppProcess holder(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    o.watch_heartbeat = 0;
    ASSERT_EQ(orvex_init_options(&o), 0);
    tqtest::write_text("holding", "");
    orvex_sleep(60);
  });
  ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("holding"), 10));
  double t0 = dtime();
  AppProcess second(s.slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    orvex_init_options(&o);
    _exit(99);  // the start must not return
  });
  EXPECT_EQ(exit_code(second.wait(60)), 0);
  EXPECT_GE(dtime() - t0, 35);
  EXPECT_EQ(read_text(s.slot.file("orvex_temporary_exit")), "600\nWaiting to acquire lock\n");
  std::string err = s.stderr_text();
  EXPECT_NE(err.find("Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << err;
  // The holder's lock file is not the second process's to remove.
  EXPECT_TRUE(tqtest::exists(s.slot.file("orvex_lockfile")));
  EXPECT_TRUE(holder.running());
}

// ---- worker split ----

TEST(WorkerSplit, ParentFinishesWithTheWorkersOutcome) {
  struct {
    const char* name;
    bool killed;
    int exit_status;
  } cases[] = {{"worker exits 5", false, 5}, {"worker killed by SIGKILL", true, 128 + SIGKILL}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s;
    bool killed = c.killed;
    AppProcess app(s.slot, [killed] {
      int rc = orvex_init_split();
      // Only the worker returns.
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(runtime_state().options.is_main_process, 0);
      if (killed) raise(SIGKILL);
      _exit(5);
    });
    EXPECT_EQ(exit_code(app.wait(30)), c.exit_status);
    EXPECT_EQ(read_text(s.slot.file("orvex_finish_called")), std::to_string(c.exit_status) + "\n");
  }
}

TEST(WorkerSplit, ClientAbortKillsTheWorker) {
  AttachedSlot s;
  AppProcess app(s.slot, [] {
    orvex_init_split();
    tqtest::write_text("worker_pid", std::to_string(getpid()));
    pause();
    _exit(99);
  });
  ASSERT_TRUE(tqtest::wait_for_file(s.slot.file("worker_pid"), 10));
  orvex_sleep(0.2);
  pid_t worker = std::stoi(read_text(s.slot.file("worker_pid")));
  // Keep the heartbeat going: without a client pid it is watched.
  s.client->heartbeat_in.post("<heartbeat/>");
  ASSERT_TRUE(s.client->control_in.post("<abort/>"));
  EXPECT_EQ(exit_code(app.wait(20)), 194);
  // Killed: gone, or a zombie waiting for its new parent to reap it.
  double deadline = dtime() + 5;
  std::string stat;
  do {
    orvex_sleep(0.05);
    stat = read_text("/proc/" + std::to_string(worker) + "/stat");
  } while (!stat.empty() && stat.find(") Z ") == std::string::npos && dtime() < deadline);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// ---- System V segment ----

// A segment too small for the eight channels would be written beyond its
// end: the runtime refuses it and runs standalone.
TEST(SystemVSegment, ShortSegmentMeansStandalone) {
  key_t key = static_cast<key_t>(0x54530000 | (getpid() & 0xffff));
  shmem_destroy(key);
  void* p = nullptr;
  ASSERT_EQ(shmem_create(key, 4096, 0, &p), 0);
  SlotDir slot;
  APP_INIT_DATA aid = tqtest::default_init_data();
  aid.shm_key = key;
  tqtest::write_init_data_file(slot, aid);
  AppProcess app(slot, [] {
    start_without_timer(wrapper_options());
    EXPECT_EQ(orvex_is_standalone(), 1);
    EXPECT_EQ(runtime_state().segment, nullptr);
  });
  EXPECT_EQ(exit_code(app.wait(20)), 0);
  EXPECT_NE(read_text(slot.file("stderr.txt"))
                .find("Can't set up shared mem: -1. Will run in standalone mode.\n"),
            std::string::npos);
  shmem_detach(p);
  EXPECT_EQ(shmem_destroy(key), 0);
}

TEST(SystemVSegment, RuntimeAttachesThroughTheKey) {
  key_t key = static_cast<key_t>(0x54520000 | (getpid() & 0xffff));
  shmem_destroy(key);
  void* p = nullptr;
  ASSERT_EQ(shmem_create(key, 8192, 0, &p), 0);
  auto* client = static_cast<SHARED_CHANNELS*>(p);
  client->clear_channels();
  SlotDir slot;
  APP_INIT_DATA aid = tqtest::default_init_data();
  aid.shm_key = key;
  tqtest::write_init_data_file(slot, aid);
  AppProcess app(slot, [] {
    ORVEX_OPTIONS o = wrapper_options();
    ASSERT_EQ(orvex_init_options(&o), 0);
    EXPECT_EQ(orvex_is_standalone(), 0);
    double deadline = dtime() + 10;
    while (dtime() < deadline && !orvex_status_flags().suspended.load()) orvex_sleep(0.05);
    EXPECT_EQ(orvex_report_app_status(1, 2, 0.25), 0);
    orvex_finish(0);
  });
  ASSERT_TRUE(client->control_in.post("<suspend/>"));
  std::string report = tqtest::take_within(client->status_out, 15);
  EXPECT_NE(report.find("<fraction_done>2.500000e-01</fraction_done>"), std::string::npos);
  EXPECT_EQ(exit_code(app.wait(20)), 0);
  shmem_detach(p);
  EXPECT_EQ(shmem_destroy(key), 0);
}

}  // namespace

namespace {

// The interface version marker must survive linking into the wrapper.
TEST(RuntimeStart, VersionMarkerIsInTheWrapperExecutable) {
  std::string exe = read_text(TQ_TANQUIL_PATH);
  ASSERT_FALSE(exe.empty());
  EXPECT_NE(exe.find(std::string("API_VERSION_7.5.0") + '\0'), std::string::npos);
}

}  // namespace

// Stop signals take the application's quit path; a quit that does not end
// within the bound, or a second signal, calls the hard stop and ends the
// process with a temporary exit.
void note_hard_stop() {
  int fd = open("hard_stop", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

TEST(Exit, StopSignalsQuitWithinTheBoundAndASecondOneEndsAtOnce) {
  struct {
    const char* name;
    int first, second;  // second 0: none
    bool app_quits;     // the application takes its quit path on quit_request
    double bound;
    bool hard_stop;
    const char* marker;
    const char* log;
  } cases[] = {
      {"SIGTERM, the application quits", SIGTERM, 0, true, 30, false, "86400\n",
       "Received signal 15"},
      {"SIGHUP, the quit hangs past the bound", SIGHUP, 0, false, 1, true, "77\n",
       "The stop did not end within 1 s"},
      {"SIGINT twice", SIGINT, SIGINT, false, 30, true, "77\n", "A second stop signal"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachedSlot s;
    const bool app_quits = c.app_quits;
    const double bound = c.bound;
    AppProcess app(s.slot, [app_quits, bound] {
      ORVEX_OPTIONS o = wrapper_options();
      ASSERT_EQ(orvex_init_options(&o), 0);
      ASSERT_EQ(orvex_catch_stop_signals(note_hard_stop, bound, 77), 0);
      int fd = open("ready", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      close(fd);
      for (;;) {
        if (app_quits && orvex_status_flags().quit_request.load()) orvex_temporary_exit(86400);
        orvex_sleep(0.05);
      }
    });
    ASSERT_TRUE(tq_test::wait_until([&] { return tqtest::exists(s.slot.file("ready")); }));
    kill(app.pid(), c.first);
    if (c.second) {
      ASSERT_TRUE(tq_test::wait_until([&] {
        return read_text(s.slot.file("stderr.txt")).find("Received signal") != std::string::npos;
      }));
      kill(app.pid(), c.second);
    }
    EXPECT_EQ(exit_code(app.wait(20)), 0);
    EXPECT_EQ(read_text(s.slot.file("orvex_temporary_exit")), c.marker);
    EXPECT_EQ(tqtest::exists(s.slot.file("hard_stop")), c.hard_stop);
    std::string log = read_text(s.slot.file("stderr.txt"));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_FALSE(tqtest::exists(s.slot.file("orvex_lockfile")));
  }
}
