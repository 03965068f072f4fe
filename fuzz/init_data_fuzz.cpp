// init_data.xml with its preferences, host description and proxy settings.
// Property: the value of a secret element (the account key, the proxy user
// names and passwords) never appears in what the parser prints, whether the
// parser kept it or stumbled over it.
#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "initdata/app_init_data.h"

namespace {

const char* const kSecretElements[] = {"authenticator", "http_user_name", "http_user_passwd",
                                       "socks5_user_name", "socks5_user_passwd"};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// What the parser prints for the text.
std::string printed_for(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size() ? text.size() : 1, "r");
  if (!f) return std::string();
  APP_INIT_DATA aid;
  StderrCapture capture;
  parse_init_data_file(f, aid);
  std::string printed = capture.text();
  fclose(f);
  return printed;
}

// The value with every letter and digit changed (same length and shape).
std::string changed(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>('a' + (c - 'a' + 1) % 26);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>('A' + (c - 'A' + 1) % 26);
    else if (c >= '0' && c <= '9')
      c = static_cast<char>('0' + (c - '0' + 1) % 10);
  }
  return out;
}

// A secret value found in the output is a leak when the output follows it:
// changing the value in the input changes it the same way in the output.
// A value that merely equals a piece of a fixed message does not.
void check_secret(const std::string& input, const std::string& printed, const std::string& value,
                  const char* element) {
  if (value.size() < 6 || count_of(input, value) != 1) return;
  if (printed.find(value) == std::string::npos) return;
  std::string other = changed(value);
  if (other == value) return;
  std::string input2 = input;
  input2.replace(input2.find(value), value.size(), other);
  std::string printed2 = printed_for(input2);
  if (printed2.find(other) != std::string::npos) {
    property_failed("a secret reached the parser's output",
                    std::string(element) + " = " + value + "\nprinted:\n" + printed);
  }
}

void trim(std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The reader ends at the first NUL: the secrets looked for are in the text
  // it sees.
  std::string seen = input.substr(0, strlen(input.c_str()));
  APP_INIT_DATA aid;
  std::string printed;
  {
    FILE* f = fmemopen(const_cast<char*>(seen.data()), seen.size() ? seen.size() : 1, "r");
    if (!f) return 0;
    StderrCapture capture;
    parse_init_data_file(f, aid);
    printed = capture.text();
    fclose(f);
  }
  check_secret(seen, printed, aid.authenticator, "authenticator");
  check_secret(seen, printed, aid.proxy_info.http_user_name, "http_user_name");
  check_secret(seen, printed, aid.proxy_info.http_user_passwd, "http_user_passwd");
  check_secret(seen, printed, aid.proxy_info.socks5_user_name, "socks5_user_name");
  check_secret(seen, printed, aid.proxy_info.socks5_user_passwd, "socks5_user_passwd");
  // What follows each secret start tag up to the next tag, as a text token.
  for (const char* element : kSecretElements) {
    std::string open = std::string("<") + element + ">";
    for (size_t at = seen.find(open); at != std::string::npos; at = seen.find(open, at + 1)) {
      size_t from = at + open.size();
      size_t to = seen.find('<', from);
      std::string value =
          seen.substr(from, to == std::string::npos ? std::string::npos : to - from);
      trim(value);
      check_secret(seen, printed, value, element);
    }
  }
  return 0;
}
