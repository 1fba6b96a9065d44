/*
 * Collects named values in the order they are added and prints them in one of three layouts. The
 * adding methods turn each value into text at once, so print() only chooses between stored strings
 * and can be called without changing the report.
 */
#include "report.hpp"

#include <cstdio>
#include <ostream>

namespace quarnelctl {

void Report::text(std::string key, std::string value) { items_.push_back({std::move(key), std::move(value), true}); }

void Report::number(std::string key, long long value) {
  items_.push_back({std::move(key), std::to_string(value), false});
}

void Report::decimal(std::string key, double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  items_.push_back({std::move(key), text, false});
}

void Report::byte(std::string key, unsigned value) {
  // Only the low eight bits count, in both forms: 0x1A5 is shown as 0xA5 in text and as 165 in
  // JSON.
  items_.push_back({std::move(key), hex_byte(value), false, std::to_string(value & 0xFFu)});
}

void Report::time(std::string key, std::string text, long long ms) {
  // Built before `key` is moved into the item, since its content is no longer reliable afterwards.
  std::string json_key = key + "_ms";
  items_.push_back({std::move(key), std::move(text), false, std::to_string(ms), std::move(json_key)});
}

void Report::print(std::ostream& out, bool json, bool one_line) const {
  if (json) {
    out << '{';
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      // A quoted value is escaped as a string. An unquoted one uses its JSON form if it has one,
      // else the text, which must then be a valid JSON number by itself.
      out << (i ? ", " : "") << json_string(item.json_key.empty() ? item.key : item.json_key) << ": "
          << (item.quoted ? json_string(item.value) : item.json.empty() ? item.value : item.json);
    }
    out << "}\n";
  } else if (one_line) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      out << (i ? " " : "") << items_[i].key << '=' << items_[i].value;
    }
    out << '\n';
  } else {
    for (const Item& item : items_) out << item.key << ": " << item.value << '\n';
  }
  out.flush();
}

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

std::string json_string(std::string_view text) {
  std::string q = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          q += escaped;
        } else {
          q += c;
        }
    }
  }
  return q + '"';
}

}  // namespace quarnelctl
