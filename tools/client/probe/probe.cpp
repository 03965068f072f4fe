// tq_client_probe: a tiny application linked with the project's runtime, for
// the client stand-in's tests. It starts the runtime the way the wrapper does
// and then runs its arguments as commands, one per argument ("status 1 0.5
// 0.25", "wait quit 10", "finish 3 done"), writing one line per command into
// probe_log.txt in its working directory (the slot).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "initdata/app_init_data.h"
#include "runtime/orvex_api.h"
#include "support/proc_util.h"

namespace {

// Opened by the first log line, in append mode, so the lines of a restarted task follow those of
// the earlier run.
FILE* g_log = nullptr;

// Flushed line by line, because a command may end the process without the usual stdio clean-up. If
// the file cannot be opened the line is dropped, and the next call tries again.
void log_line(const std::string& line) {
  if (g_log == nullptr) g_log = fopen("probe_log.txt", "ae");
  if (g_log == nullptr) return;
  fprintf(g_log, "%s\n", line.c_str());
  fflush(g_log);
}

std::string init_summary() {
  APP_INIT_DATA aid;
  orvex_get_init_data(aid);
  char buf[512];
  snprintf(buf, sizeof buf,
           "standalone=%d slot=%d client_pid=%d shm_key=%d wu_cpu_time=%.3f "
           "checkpoint_period=%.3f starting_elapsed_time=%.3f cpu_usage_limit=%.3f",
           orvex_is_standalone(), aid.slot, aid.client_pid, aid.shm_key, aid.wu_cpu_time,
           aid.checkpoint_period, aid.starting_elapsed_time,
           aid.global_preferences.cpu_usage_limit);
  return buf;
}

// Polls cond every 0.1 s for at most timeout seconds; false on time-out.
template <typename Cond>
bool wait_for(Cond cond, double timeout) {
  // The condition is tested before the clock, so it is checked at least once even with a timeout
  // of 0, and a wait may overrun by about one poll interval.
  const double start = dtime();
  while (!cond()) {
    if (dtime() - start > timeout) return false;
    orvex_sleep(0.1);
  }
  return true;
}

// Words are joined with single spaces, so runs of blanks in the command are not kept. Gives an
// empty string when from is past the last word.
std::string rest_of(const std::vector<std::string>& w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
  return s;
}

// The fallback stands in for a missing word only; a word that is not a number counts as 0.
double arg(const std::vector<std::string>& w, size_t i, double fallback = 0) {
  return i < w.size() ? atof(w[i].c_str()) : fallback;
}

void run_command(const std::string& command);

// The first word selects the command and the rest are its arguments. Most branches append their
// result to out, which the last line logs as "COMMAND -> RESULT"; those that may not return log
// "exiting" themselves first.
void run_command(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  if (w.empty()) return;
  const std::string& c = w[0];
  const ORVEX_STATUS_FLAGS& flags = orvex_status_flags();
  std::string out = command + " -> ";

  if (c == "once") {
    // once MARKER COMMAND...: the command runs in the first run only.
    std::string marker = "probe_once_" + (w.size() > 1 ? w[1] : std::string());
    if (access(marker.c_str(), F_OK) == 0) {
      log_line(out + "skipped");
      return;
    }
    // The marker is created before the command runs, so "once a exit 1" ends the first run and is
    // skipped in the next, where probe_once_a exists.
    FILE* f = fopen(marker.c_str(), "we");
    if (f) fclose(f);
    log_line(out + "running");
    // The nested call logs its own result line, hence the return without reaching the log line at
    // the end.
    run_command(rest_of(w, 2));
    return;
  }
  if (c == "init") {
    ORVEX_OPTIONS o;
    // Options not named below stay zero.
    memset(&o, 0, sizeof o);
    o.is_main_process = 1;
    o.watch_heartbeat = 1;
    o.accept_control = 1;
    int r = orvex_init_options(&o);
    out += std::to_string(r) + " " + init_summary();
  } else if (c == "client_alive") {
    APP_INIT_DATA aid;
    orvex_get_init_data(aid);
    // Signal 0 only tests for the process. The check for a positive id matters because kill()
    // takes 0 and negative values as process groups.
    out += (aid.client_pid > 0 && kill(aid.client_pid, 0) == 0) ? "alive" : "not alive";
  } else if (c == "reread") {
    int r = orvex_parse_init_data_file();
    orvex_set_reread_app_info(0);
    out += std::to_string(r) + " " + init_summary();
  } else if (c == "status") {
    out += std::to_string(orvex_report_app_status(arg(w, 1), arg(w, 2), arg(w, 3)));
  } else if (c == "status_retry") {
    // Like the wrapper's once-a-second report: retry while the client has
    // not taken the previous one.
    int r = -103;
    // Any result but -103 ends the retries, errors included. The fourth argument is the time
    // limit: "status_retry 1 0.5 0.25 3" tries for about 3 seconds and then logs -103.
    wait_for([&] { return (r = orvex_report_app_status(arg(w, 1), arg(w, 2), arg(w, 3))) != -103; },
             arg(w, 4, 10));
    out += std::to_string(r);
  } else if (c == "trickle") {
    out += std::to_string(
        orvex_send_trickle_up(w.size() > 1 ? w[1].c_str() : "", rest_of(w, 2).c_str()));
  } else if (c == "upload") {
    out += std::to_string(orvex_upload_file(w.size() > 1 ? w[1] : ""));
  } else if (c == "wait_upload") {
    // wait_upload NAME CODE TIMEOUT: until the status is CODE.
    std::string name = w.size() > 1 ? w[1] : "";
    int want = static_cast<int>(arg(w, 2));
    bool ok = wait_for([&] { return orvex_upload_status(name) == want; }, arg(w, 3, 10));
    // The status is read afresh, so a timeout line shows which code the upload had instead of the
    // wanted one.
    out += std::to_string(orvex_upload_status(name)) + (ok ? " ok" : " timeout");
  } else if (c == "wait") {
    // wait FLAG TIMEOUT
    std::string f = w.size() > 1 ? w[1] : "";
    // Tests the present state, not a change: "wait resumed" succeeds at once if the task is not
    // suspended, so a test of resuming waits for "suspended" first. An unknown flag name is never
    // true and ends as a timeout.
    auto flag = [&]() -> bool {
      if (f == "suspended") return flags.suspended.load() != 0;
      if (f == "resumed") return flags.suspended.load() == 0;
      if (f == "quit") return flags.quit_request.load() != 0;
      if (f == "abort") return flags.abort_request.load() != 0;
      if (f == "reread") return flags.reread_app_info.load() != 0;
      if (f == "no_heartbeat") return flags.no_heartbeat.load() != 0;
      if (f == "network_suspended") return flags.network_suspended.load() != 0;
      if (f == "network_resumed") return flags.network_suspended.load() == 0;
      if (f == "wss") return flags.wss.load() > 0;
      return false;
    };
    out += wait_for(flag, arg(w, 2, 10)) ? "ok" : "timeout";
    // Both numbers are logged after a timeout too.
    if (f == "wss")
      out += " wss=" + std::to_string(flags.wss.load()) +
             " max_wss=" + std::to_string(flags.max_wss.load());
  } else if (c == "trickle_down") {
    char name[256] = "";
    if (!wait_for([&] { return orvex_next_trickle_down(name, sizeof name); }, arg(w, 1, 10))) {
      out += "timeout";
    } else {
      FILE* f = fopen(name, "re");
      char text[256] = "";
      if (f) {
        // One byte is held back for the terminator, so at most 255 bytes of the message are
        // logged.
        size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        fclose(f);
      }
      unlink(name);
      out += std::string(name) + " " + text;
    }
  } else if (c == "request_network") {
    orvex_request_network();
    out += std::to_string(orvex_poll_network());
  } else if (c == "wait_network") {
    out += wait_for([] { return orvex_poll_network() == 0; }, arg(w, 1, 10)) ? "ok" : "timeout";
  } else if (c == "graphics") {
    orvex_web_graphics_url(rest_of(w, 1).c_str());
    // A fixed result, as nothing is checked here; it only shows that the call came back.
    out += "0";
  } else if (c == "rdp") {
    orvex_remote_desktop_addr(rest_of(w, 1).c_str());
    out += "0";
  } else if (c == "busy") {
    // Uses CPU time where "sleep" would not. The volatile variable keeps the compiler from
    // removing the loop, and the clock is read once per 100000 additions.
    double until = dtime() + arg(w, 1);
    volatile double x = 0;
    while (dtime() < until) {
      for (int i = 0; i < 100000; ++i) x = x + 1;
    }
    out += "0";
  } else if (c == "mark") {
    // An empty file in the slot: tells a client schedule ("@NAME ...") that
    // the task got this far.
    std::string name = w.size() > 1 ? w[1] : "";
    FILE* f = name.empty() ? nullptr : fopen(name.c_str(), "we");
    // Reports 0 only if the file was both opened and closed without error; a missing name counts
    // as failed.
    out += f != nullptr && fclose(f) == 0 ? "0" : "failed";
  } else if (c == "sleep") {
    orvex_sleep(arg(w, 1));
    out += "0";
  } else if (c == "finish" || c == "finish_notice") {
    log_line(out + "exiting");
    std::string msg = rest_of(w, 2);
    // "finish 3 all done" passes status 3 and the message "all done"; without a message a null
    // pointer is passed. The last argument is true for finish_notice alone.
    orvex_finish_message(static_cast<int>(arg(w, 1)), msg.empty() ? nullptr : msg.c_str(),
                         c == "finish_notice");
  } else if (c == "temp_exit") {
    log_line(out + "exiting");
    std::string reason = rest_of(w, 2);
    int r = orvex_temporary_exit(static_cast<int>(arg(w, 1)),
                                 reason.empty() ? nullptr : reason.c_str(), false);
    // Reached only if the call returns, in which case a second line with its result follows the
    // "exiting" one.
    out += std::to_string(r);
  } else if (c == "exit") {
    log_line(out + "exiting");
    // _exit() does not flush stdio buffers, so open streams are written out here.
    fflush(nullptr);
    _exit(static_cast<int>(arg(w, 1)));
  } else {
    out += "unknown command";
  }
  log_line(out);
}

}  // namespace

int main(int argc, char** argv) {
  // The commands share one process, so what "init" sets up lasts for those after it. Nothing
  // starts the runtime unasked: "init" has to come before commands that rely on it. An unknown
  // command is logged and the next one still runs.
  for (int i = 1; i < argc; ++i) run_command(argv[i]);
  return 0;
}
