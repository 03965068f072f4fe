// The timer thread runs on a small stack of its own. Every path it takes
// (heartbeat, control with descendants, upload status files and their error
// lines, progress, trickle flags, graphics addresses, the lost-client lines
// and an application callback that asks the runtime for its graphics segment
// name) must leave a good part of that stack unused.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "runtime/graphics.h"
#include "runtime/orvex_api.h"
#include "runtime/runtime_internal.h"
#include "runtime_test_util.h"

using tqtest::AppProcess;
using tqtest::exit_code;
using tqtest::read_text;
using tqtest::SlotDir;

namespace {

const unsigned char kPaint = 0xA5;

enum Phase { kPaintPending, kPainted, kScanRequested, kScanned };
std::atomic<int> phase{kPaintPending};
std::atomic<long> headroom{-1};
char* stack_low = nullptr;  // timer thread only

// Paints the unused part of the calling thread's stack below this frame, or
// measures how much of the painted part is still untouched. The two run at
// the same depth, from the timer callback. Not instrumented: the bytes below
// the stack pointer belong to no object.
__attribute__((noinline, no_sanitize("address", "thread"))) long paint_or_scan(bool paint) {
  if (paint) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    stack_low = static_cast<char*>(addr);
    volatile unsigned char* p = reinterpret_cast<unsigned char*>(stack_low);
    volatile unsigned char* end = static_cast<unsigned char*>(__builtin_frame_address(0)) - 1024;
    while (p < end) *p++ = kPaint;
    return 0;
  }
  volatile unsigned char* p = reinterpret_cast<unsigned char*>(stack_low);
  while (*p == kPaint) ++p;
  return static_cast<long>(reinterpret_cast<char*>(const_cast<unsigned char*>(p)) - stack_low);
}

void stack_probe_callback() {
  switch (phase.load()) {
    case kPaintPending:
      paint_or_scan(true);
      phase.store(kPainted);
      break;
    case kPainted: {
      char name[4096];
      orvex_graphics_segment_name("viewer", name);
      break;
    }
    case kScanRequested:
      headroom.store(paint_or_scan(false));
      phase.store(kScanned);
      break;
    default:
      break;
  }
}

bool wait_for_phase(int wanted, double timeout) {
  double deadline = dtime() + timeout;
  while (phase.load() != wanted && dtime() < deadline) orvex_sleep(0.05);
  return phase.load() == wanted;
}

TEST(TimerThread, EveryPathLeavesMostOfItsStackUnused) {
  SlotDir slot;
  tqtest::write_init_data_file(slot, tqtest::default_init_data());
  ASSERT_NE(tqtest::create_mmap_segment(slot), nullptr);
  AppProcess app(slot, [] {
    ORVEX_OPTIONS o{};
    o.is_main_process = 1;
    o.watch_heartbeat = 1;
    o.accept_control = 1;
    o.report_status = 1;
    o.act_on_control = 1;
    o.manage_descendants = 1;
    ASSERT_EQ(orvex_init_options(&o), 0);
    RUNTIME_STATE& rt = runtime_state();
    SHARED_CHANNELS* seg = rt.segment;
    ASSERT_NE(seg, nullptr);
    orvex_set_timer_callback(stack_probe_callback);
    ASSERT_TRUE(wait_for_phase(kPainted, 10));

    // This process plays the client on its own segment.
    tqtest::write_text("orvex_ufs_good", "<status>0</status>\n");
    tqtest::write_text("orvex_ufs_empty", "");
    tqtest::write_text("orvex_ufs_bad", "no status here\n");
    tqtest::write_text("x_trickle_down_1", "<msg/>");
    ASSERT_EQ(orvex_upload_file("good"), 0);
    ASSERT_TRUE(seg->control_in.post("<suspend/><resume/><reread_app_info/><network_available/>"));
    orvex_fraction_done(0.3);
    orvex_request_network();
    orvex_report_network_bytes(1e6, 2e6);
    ASSERT_EQ(orvex_send_trickle_up("variety", "text"), 0);
    ASSERT_EQ(orvex_send_trickle_up("variety", "waits"), 0);  // moved in by the timer
    orvex_web_graphics_url("http://localhost:8080/");
    orvex_remote_desktop_addr("localhost:5901");
    char buf[MSG_CHANNEL_SIZE];
    int progress = 0;
    for (double end = dtime() + 2.5; dtime() < end;) {
      seg->heartbeat_in.post("<heartbeat/><wss>1e9</wss><max_wss>2e9</max_wss><suspend_network/>");
      seg->trickle_down_in.post("<have_trickle_down/><upload_file_status/>");
      if (seg->status_out.take(buf)) ++progress;
      if (seg->trickle_up_out.take(buf)) unlink("trickle_up.xml");
      seg->graphics_info_out.take(buf);
      orvex_sleep(0.05);
    }
    // The lost-client lines, without the exit they would cause outside a
    // critical section.
    orvex_enter_critical_section();
    while (seg->heartbeat_in.is_full()) orvex_sleep(0.05);
    orvex_sleep(0.2);  // the tick that took it has stored its deadline
    rt.heartbeat_deadline.store(0);
    for (double end = dtime() + 10; dtime() < end && !orvex_status_flags().no_heartbeat.load();) {
      orvex_sleep(0.05);
    }

    phase.store(kScanRequested);
    ASSERT_TRUE(wait_for_phase(kScanned, 10));
    tqtest::write_text("headroom", std::to_string(headroom.load()));

    EXPECT_GT(progress, 0);
    EXPECT_EQ(orvex_upload_status("good"), 0);
    EXPECT_EQ(orvex_status_flags().reread_app_info.load(), 1);
    EXPECT_EQ(orvex_status_flags().no_heartbeat.load(), 1);
    std::string err = read_text("stderr.txt");
    EXPECT_NE(err.find("can't parse orvex_ufs_empty"), std::string::npos) << err;
    EXPECT_NE(err.find("can't parse no status here"), std::string::npos) << err;
    EXPECT_NE(err.find("No heartbeat from client for 30 sec - exiting"), std::string::npos);
  });
  EXPECT_EQ(exit_code(app.wait(40)), 0);
  std::string text = read_text(slot.file("headroom"));
  ASSERT_FALSE(text.empty());
  long unused = std::stol(text);
  RecordProperty("timer_stack_unused_bytes", std::to_string(unused));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds give the thread a larger stack and keep state of their
  // own in it: only the plain builds measure the real 32 KB.
  EXPECT_GT(unused, 0);
#else
  EXPECT_GE(unused, static_cast<long>(TIMER_STACK_SIZE / 2)) << "of " << TIMER_STACK_SIZE;
#endif
}

}  // namespace
