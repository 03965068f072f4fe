// The XML reader and the line parsers over arbitrary text. Properties: the
// reader never reads or writes outside its buffers (the sanitizers check
// that), and escaping then unescaping gives back every byte escaping keeps.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "support/xml.h"

namespace {

void read_document(const std::string& text, unsigned selector) {
  IO_STREAM in;
  in.attach_read_buffer(text.c_str());
  XML_READER xp(&in);
  xp.read_start_tag("doc");
  char attrs[64];
  for (int tokens = 0; tokens < 10000; tokens++) {
    if (xp.read_tag(attrs, sizeof attrs)) break;
    if (!xp.token_is_tag) continue;
    std::string name = xp.token;
    char buf[32];
    std::string s;
    int i;
    unsigned long ul;
    unsigned long long ull;
    double d;
    bool b;
    switch ((selector + static_cast<unsigned>(tokens)) % 9) {
      case 0:
        xp.parse_text(name.c_str(), buf, sizeof buf);
        break;
      case 1:
        xp.parse_string(name.c_str(), s);
        break;
      case 2:
        xp.parse_int(name.c_str(), i);
        break;
      case 3:
        xp.parse_ulong(name.c_str(), ul);
        break;
      case 4:
        xp.parse_ullong(name.c_str(), ull);
        break;
      case 5:
        xp.parse_double(name.c_str(), d);
        break;
      case 6:
        xp.parse_bool(name.c_str(), b);
        break;
      case 7:
        xp.skip_element(name.c_str(), false, "fuzz");
        break;
      default: {
        std::string copy;
        copy_element_contents(in, ("</" + name + ">").c_str(), copy);
        char small[40];
        copy_element_contents(in, ("</" + name + ">").c_str(), small, sizeof small);
      }
    }
  }
}

void parse_lines(const std::string& text) {
  // Every tag the text names is looked up the way message parsers do.
  size_t pos = 0;
  for (int n = 0; n < 64; n++) {
    size_t lt = text.find('<', pos);
    if (lt == std::string::npos) break;
    size_t gt = text.find('>', lt);
    if (gt == std::string::npos) break;
    std::string tag = text.substr(lt, gt - lt + 1);
    pos = gt + 1;
    char out[16];
    std::string s;
    int i;
    double d;
    bool b;
    line_parse_text(text.c_str(), tag.c_str(), out, sizeof out);
    line_parse_string(text.c_str(), tag.c_str(), s);
    line_parse_int(text.c_str(), tag.c_str(), i);
    line_parse_double(text.c_str(), tag.c_str(), d);
    std::string bare = tag.substr(1, tag.size() - 2);
    line_parse_bool(text.c_str(), bare.c_str(), b);
    line_parse_attr(text.c_str(), bare.c_str(), out, sizeof out);
  }
}

void check_escape_round_trip(const std::string& text) {
  std::string kept;
  for (unsigned char c : text) {
    if (c > 0x1f || c == 9 || c == 10 || c == 13) kept += static_cast<char>(c);
  }
  // Room for the longest replacement of every byte: nothing is cut.
  std::string escaped(text.size() * 6 + 16, '\0');
  escape_xml(text.c_str(), &escaped[0], static_cast<int>(escaped.size()));
  escaped.resize(strlen(escaped.c_str()));
  if (escaped.find('<') != std::string::npos) property_failed("escaped text holds '<'", escaped);
  std::string back = escaped;
  unescape_xml(&back[0]);
  back.resize(strlen(back.c_str()));
  if (back != kept) property_failed("unescape(escape(x)) != x", kept + "\n---\n" + back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The readers work on NUL-terminated text; a NUL in the input ends it.
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text.resize(strlen(text.c_str()));
  read_document(text, data[0]);
  parse_lines(text);
  check_escape_round_trip(text);
  return 0;
}
