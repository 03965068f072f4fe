/*
 * Turns schedule text into timed events for the session to play. One line gives a moment, an
 * action and its arguments: a plain time counts from the first start, "2:30" means 30 seconds into
 * run 2, and "@NAME+T" waits for a file in the slot. The line parser checks the action against a
 * table of argument counts and fills one event; the loader calls it line by line, keeps the events
 * in file order and stops at the first bad line, naming path and line number. Blank and comment
 * lines parse without error but leave the action empty, and that is how the loader knows to drop
 * them.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/client/client.h"

namespace tq_client {

namespace {

struct ActionRule {
  const char* name;
  int min_args;
  int max_args;  // -1: any
};

// A name added here also needs a branch in Session::play; without one the event is accepted and
// recorded but has no effect.
const ActionRule kActions[] = {
    {"suspend", 0, 0},
    {"resume", 0, 0},
    {"quit", 0, 0},
    {"abort", 0, 0},
    {"network_available", 0, 0},
    {"control", 1, -1},
    {"reread_app_info", 0, -1},
    {"set", 1, -1},
    {"heartbeat", 1, 1},
    {"suspend_network", 0, 0},
    {"resume_network", 0, 0},
    {"wss", 1, 1},
    {"max_wss", 1, 1},
    {"trickle_down", 1, -1},
    {"upload_status", 2, 2},
    {"die", 0, 0},
    {"kill", 0, 1},
    {"kill_group", 0, 1},
    {"end", 0, 0},
};

bool parse_number(const std::string& text, double* out) {
  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // Empty text needs its own test because strtod then stops at the terminating zero as if all was
  // read. Writing !(v >= 0) also refuses NaN, and the upper limit refuses infinity.
  if (text.empty() || end == nullptr || *end != '\0' || !(v >= 0) || v > 1e9) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_event(const std::string& line, Event* event, std::string* error) {
  *event = Event();
  std::istringstream in(line);
  std::string when;
  if (!(in >> when) || when[0] == '#') return true;  // blank or comment

  size_t colon = when.find(':');
  std::string time_text = when;
  if (when[0] == '@') {
    // @NAME or @NAME+T: T seconds (default 0) after the file NAME appears.
    std::string name = when.substr(1);
    time_text = "0";
    // The last plus sign splits name and delay, so "@a+b+5" means file "a+b" and 5 seconds, while
    // "@a+b" fails later because "b" is no time.
    size_t plus = name.rfind('+');
    if (plus != std::string::npos) {
      time_text = name.substr(plus + 1);
      name.erase(plus);
    }
    // Whole path parts are compared, so "logs/../x" is refused but "a..b" is accepted.
    bool escapes = name.empty() || name[0] == '/';
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) escapes = escapes || part == "..";
    if (escapes) {
      *error = "bad trigger file in \"" + when + "\": a path inside the slot is needed";
      return false;
    }
    event->trigger_file = name;
  } else if (colon != std::string::npos) {
    const std::string run_text = when.substr(0, colon);
    char* end = nullptr;
    long run = strtol(run_text.c_str(), &end, 10);
    if (colon == 0 || *end != '\0' || run < 1 || run > 100000) {
      *error = "bad run number in \"" + when + "\"";
      return false;
    }
    event->run = static_cast<int>(run);
    time_text = when.substr(colon + 1);
  }
  if (!parse_number(time_text, &event->time)) {
    *error = "bad time \"" + when + "\"";
    return false;
  }
  if (!(in >> event->action)) {
    *error = "no action after \"" + when + "\"";
    return false;
  }
  std::string arg;
  while (in >> arg) event->args.push_back(arg);

  const ActionRule* rule = nullptr;
  for (const ActionRule& r : kActions) {
    if (event->action == r.name) rule = &r;
  }
  if (rule == nullptr) {
    *error = "unknown action \"" + event->action + "\"";
    return false;
  }
  int n = static_cast<int>(event->args.size());
  if (n < rule->min_args || (rule->max_args >= 0 && n > rule->max_args)) {
    *error = "wrong number of arguments for \"" + event->action + "\"";
    return false;
  }
  if (event->action == "heartbeat" && event->args[0] != "on" && event->args[0] != "off") {
    *error = "heartbeat takes on or off";
    return false;
  }
  if (event->action == "trickle_down" &&
      (event->args[0].find("trickle_down") == std::string::npos ||
       event->args[0].find('/') != std::string::npos)) {
    *error = "a trickle-down file name must contain \"trickle_down\" and no \"/\"";
    return false;
  }
  if (event->action == "upload_status" && event->args[0].find('/') != std::string::npos) {
    *error = "an upload name has no \"/\"";
    return false;
  }

  // Keep the line for the record, with secret setting values masked.
  std::string shown = when + " " + event->action;
  for (const std::string& a : event->args) shown += " " + Settings::printable(a);
  // The arguments in event->args stay unmasked, since playing the event needs the real values.
  event->line = shown;
  return true;
}

bool load_schedule(const std::string& path, std::vector<Event>* events, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read schedule file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    Event e;
    if (!parse_event(line, &e, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
    // Events read before a bad line stay in the caller's vector even though the load then fails.
    if (!e.action.empty()) events->push_back(e);
  }
  return true;
}

}  // namespace tq_client
