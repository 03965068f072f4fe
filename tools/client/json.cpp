/*
 * Turns strings, numbers and ready-made JSON into the text of one JSON object. Each add overload
 * first has key() write the separator and the quoted name, then appends its value to body_ and
 * returns the object, so calls can be chained. The braces are put on only when the text is asked
 * for.
 */
#include <cmath>
#include <cstdio>

#include "tools/client/client.h"

namespace tq_client {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  // Six decimals keep the millisecond times and CPU seconds we record;
  // trailing zeros are dropped so integral values print as integers.
  char buf[64];
  // In fixed notation a huge value could need over 300 digits and would be cut off in buf.
  if (std::fabs(value) >= 1e15) {
    snprintf(buf, sizeof buf, "%.17g", value);
    return buf;
  }
  snprintf(buf, sizeof buf, "%.6f", value);
  std::string s = buf;
  size_t dot = s.find('.');
  // Zeros are stripped only behind a decimal point: "2.500000" gives "2.5" and "3.000000" gives
  // "3".
  if (dot != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and arrives here as "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string json_array(const std::vector<std::string>& json_items) {
  std::string out = "[";
  for (size_t i = 0; i < json_items.size(); ++i) {
    if (i) out += ", ";
    out += json_items[i];
  }
  return out + "]";
}

void JsonObject::key(const std::string& k) {
  if (!body_.empty()) body_ += ", ";
  body_ += json_string(k) + ": ";
}

JsonObject& JsonObject::add(const std::string& k, const std::string& value) {
  key(k);
  body_ += json_string(value);
  return *this;
}

// Without this overload a string literal would pick the bool one, as pointer to bool is a built-in
// conversion.
JsonObject& JsonObject::add(const std::string& k, const char* value) {
  if (value == nullptr) return add_null(k);
  return add(k, std::string(value));
}

JsonObject& JsonObject::add(const std::string& k, double value) {
  key(k);
  body_ += json_number(value);
  return *this;
}

JsonObject& JsonObject::add(const std::string& k, int value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(const std::string& k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add_null(const std::string& k) {
  key(k);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::add_raw(const std::string& k, const std::string& json) {
  key(k);
  body_ += json;
  return *this;
}

}  // namespace tq_client
