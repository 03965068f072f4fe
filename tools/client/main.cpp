// tq_client: plays the ORVEX client for one task slot (see README.md).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/client/client.h"

namespace {

// Turns the command line into session options, settings and a schedule, then hands all three to
// run_session, whose result becomes the exit status. Options are read up to "--", and what follows
// is the program to run with its arguments. Settings and schedule sources are only collected in
// that first pass and loaded afterwards, so their effect depends on their kind and not on where
// they stood among the options. A problem found before the session starts ends in usage.
const char kUsage[] =
    "usage: tq_client --slot DIR [--job DIR] [--settings FILE] [--set KEY=VALUE]...\n"
    "                 [--schedule FILE] [--event \"TIME ACTION ARGS\"]...\n"
    "                 [--record FILE] [--report FILE] [--path-prepend DIR]...\n"
    "                 [--env NAME=VALUE]... [--unset-env NAME]... [--restarts N]\n"
    "                 [--restart-delay S] [--timeout S] [--checkpoint-offset S]\n"
    "                 [--prepare-only]\n"
    "                 [--live|--no-live] [--quiet] -- PROGRAM [ARGS...]\n";

// Status 2 marks a bad command line, apart from the 1 that run_session gives when it cannot
// prepare or start. An empty problem prints the usage text alone.
int usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "tq_client: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// Accepts a number only when strtod uses up the whole text, so "5s" and "" fail. The test is
// written as !(v >= 0) because that also turns away NaN, which v < 0 would let through. *out is
// untouched on failure.
bool to_double(const char* text, double* out) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tq_client::Options opt;
  tq_client::Settings settings;
  std::vector<tq_client::Event> events;
  std::vector<std::string> settings_files, assignments, schedule_files, event_lines;

  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Takes the next argument as the option's value and moves i past it. It is taken as it stands,
    // so a value may itself begin with "--".
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--prepare-only") {
      opt.prepare_only = true;
    } else if (a == "--live") {
      opt.live = 1;
    } else if (a == "--no-live") {
      opt.live = 0;
    } else if (a == "--quiet") {
      opt.quiet = true;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (!value(&v)) {
      return usage(a.compare(0, 2, "--") == 0 ? "missing value for " + a : "unexpected " + a);
    } else if (a == "--slot") {
      opt.slot_dir = v;
    } else if (a == "--job") {
      opt.job_dir = v;
    } else if (a == "--settings") {
      settings_files.push_back(v);
    } else if (a == "--set") {
      assignments.push_back(v);
    } else if (a == "--schedule") {
      schedule_files.push_back(v);
    } else if (a == "--event") {
      event_lines.push_back(v);
    } else if (a == "--record") {
      opt.record_path = v;
    } else if (a == "--report") {
      opt.report_path = v;
    } else if (a == "--path-prepend") {
      opt.path_prepend.push_back(v);
    } else if (a == "--env") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return usage("--env needs NAME=VALUE");
      opt.env_set.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--unset-env") {
      opt.env_unset.push_back(v);
    } else if (a == "--restarts") {
      double n;
      // A fraction such as 1.5 differs from its int cast and is refused, while 2.0 passes.
      if (!to_double(v.c_str(), &n) || n != static_cast<int>(n)) return usage("bad --restarts");
      opt.restarts = static_cast<int>(n);
    } else if (a == "--restart-delay") {
      if (!to_double(v.c_str(), &opt.restart_delay)) return usage("bad --restart-delay");
    } else if (a == "--checkpoint-offset") {
      // The wrapper waits a random 0 to 599 s past the checkpoint interval
      // before its first checkpoint; a local run fixes the wait to see the
      // checkpoint and restore cycle in seconds.
      double s;
      if (!to_double(v.c_str(), &s) || s != static_cast<int>(s) || s >= 600) {
        return usage("bad --checkpoint-offset (whole seconds, 0 to 599)");
      }
      opt.env_set.emplace_back("TANQUIL_CHECKPOINT_OFFSET", v);
    } else if (a == "--timeout") {
      if (!to_double(v.c_str(), &opt.timeout) || opt.timeout <= 0) return usage("bad --timeout");
    } else {
      return usage("unknown option " + a);
    }
  }
  for (; i < argc; ++i) opt.argv.push_back(argv[i]);

  if (opt.slot_dir.empty()) return usage("--slot is required");
  if (opt.argv.empty() && !opt.prepare_only) return usage("no program given after --");

  std::string error;
  // Files go first and --set assignments after them, so an assignment is applied on top of the
  // files even when it came earlier on the command line.
  for (const std::string& f : settings_files) {
    if (!settings.load_file(f, &error)) return usage(error);
  }
  for (const std::string& s : assignments) {
    if (!settings.apply(s, &error)) return usage(error);
  }
  for (const std::string& f : schedule_files) {
    if (!tq_client::load_schedule(f, &events, &error)) return usage(error);
  }
  for (const std::string& line : event_lines) {
    tq_client::Event e;
    if (!tq_client::parse_event(line, &e, &error)) return usage("--event: " + error);
    // A blank or comment line parses well but has no action, and would otherwise become an event
    // that does nothing.
    if (!e.action.empty()) events.push_back(e);
  }
  return tq_client::run_session(opt, settings, events);
}
