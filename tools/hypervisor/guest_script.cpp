/*
 * Parses a script of timed guest actions, one per line in the form "time verb arguments", into a
 * vector of GuestAction. parse_guest_script peels off the time and the verb with split_first, then
 * checks the arguments according to the verb. Paths must pass safe_relative_path before they are
 * stored. The first bad line ends the parse with its number in err, and out then holds the actions
 * before it.
 */
#include "tools/hypervisor/guest_script.h"

#include "tools/hypervisor/sim_state.h"

namespace tqsim {

namespace {

// Splits "word rest" at the first blank; rest keeps its inner blanks.
void split_first(const std::string& s, std::string& first, std::string& rest) {
  // Expects no leading blank, which would make first empty. "write a  b" gives "write" and "a  b";
  // a lone word gives an empty rest.
  size_t sp = s.find_first_of(" \t");
  first = s.substr(0, sp);
  if (sp == std::string::npos) {
    rest.clear();
    return;
  }
  size_t b = s.find_first_not_of(" \t", sp);
  rest = b == std::string::npos ? "" : s.substr(b);
}

}  // namespace

bool safe_relative_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  size_t pos = 0;
  // The bound includes path.size() so that a trailing slash is seen as one last empty component:
  // "a/" is refused, as are "a//b" and "a/../b", while "a..b" passes.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string comp = path.substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

bool parse_guest_script(const std::string& text, std::vector<GuestAction>& out, std::string& err) {
  out.clear();
  size_t pos = 0;
  int lineno = 0;
  double last_time = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a newline. pos then ends up beyond the text, which stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    // Accepts scripts with CRLF line ends; the '\r' would otherwise become part of the last
    // argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = line;
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos || t[b] == '#') continue;
    t = t.substr(b);
    // Returns false so that each check can set the message and leave in one statement.
    auto fail = [&](const std::string& why) {
      err = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    GuestAction a;
    a.line = lineno;
    std::string when, rest, verb, args;
    split_first(t, when, rest);
    if (!parse_double(when, a.time) || a.time < 0) return fail("a time in seconds comes first");
    // Equal times are allowed, so 5, 5, 7 is valid and 5, 4 is not. The actions therefore stay in
    // time order without sorting.
    if (a.time < last_time) return fail("times must not go backwards");
    last_time = a.time;
    split_first(rest, verb, args);
    a.verb = verb;
    std::vector<std::string> words = split_words(args);
    if (verb == "write" || verb == "append") {
      std::string p, txt;
      // Taken from args rather than words, because splitting into words would lose the spacing
      // inside the text. A path with no text after it is accepted.
      split_first(args, p, txt);
      if (!safe_relative_path(p)) return fail(verb + " needs a path inside the shared folder");
      a.path = p;
      a.text = unescape_field(txt);
    } else if (verb == "remove") {
      if (words.size() != 1 || !safe_relative_path(words[0]))
        return fail("remove needs a path inside the shared folder");
      a.path = words[0];
    } else if (verb == "log" || verb == "vmlog" || verb == "floppy-send") {
      // The text is optional for these verbs and for the abort group below, so there is no
      // argument check.
      a.text = unescape_field(args);
    } else if (verb == "abort" || verb == "abort-saved" || verb == "guru") {
      a.text = unescape_field(args);
    } else if (verb == "floppy-read") {
      if (words.empty() || words.size() > 2 || !safe_relative_path(words[0]))
        return fail("floppy-read needs a path inside the shared folder and an optional timeout");
      a.path = words[0];
      // The default of 60 seconds is set first and is replaced only when a second word is given.
      a.a = 60;
      if (words.size() == 2 && (!parse_double(words[1], a.a) || a.a < 0))
        return fail("floppy-read timeout must be a number of seconds");
    } else if (verb == "cpu") {
      if (words.size() != 1 || !parse_double(words[0], a.a) || a.a < 0 || a.a > 1)
        return fail("cpu needs a fraction from 0 to 1");
    } else if (verb == "traffic") {
      // The field a.a holds the received count and a.b the sent count; in other verbs a.a carries
      // the timeout or the cpu fraction.
      if (words.size() != 2 || !parse_double(words[0], a.a) || !parse_double(words[1], a.b) ||
          a.a < 0 || a.b < 0)
        return fail("traffic needs received and sent byte counts");
    } else if (verb == "ignore") {
      if (words.size() != 1 || (words[0] != "poweroff" && words[0] != "savestate" &&
                                words[0] != "all" && words[0] != "none"))
        return fail("ignore takes poweroff, savestate, all or none");
      a.text = words[0];
    } else if (verb == "poweroff" || verb == "crash") {
      if (!words.empty()) return fail(verb + " takes no arguments");
    } else {
      return fail("unknown action '" + verb + "'");
    }
    // Reached only after the verb's checks have passed, so out never receives a half-checked
    // action.
    out.push_back(a);
  }
  return true;
}

}  // namespace tqsim
