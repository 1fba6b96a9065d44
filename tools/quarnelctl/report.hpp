// What a command reports, and how: named values in order, printed as "name: value"
// lines, as one "name=value ..." line, or as one JSON object.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelctl {

class Report {
 public:
  void text(std::string key, std::string value);
  void number(std::string key, long long value);
  void decimal(std::string key, double value, int digits);
  // A register's byte: hexadecimal in text, a number in JSON.
  void byte(std::string key, unsigned value);
  // A time, shown as `text` (the local time) under `key` in text, and in JSON as
  // milliseconds since 1970 under `key` + "_ms": quarneld's own name for it.
  void time(std::string key, std::string text, long long ms);
  bool empty() const { return items_.empty(); }

  // As "name: value" lines, one "name=value ..." line (`one_line`), or one JSON
  // object on a line.
  void print(std::ostream& out, bool json, bool one_line = false) const;

 private:
  struct Item {
    std::string key;
    std::string value;
    bool quoted;
    std::string json = {};      // the value in JSON, where it differs from the text
    std::string json_key = {};  // the key in JSON, where it differs
  };
  std::vector<Item> items_;
};

// A byte as "0x" and two upper-case hexadecimal digits.
std::string hex_byte(unsigned value);

// The text as a JSON string, quotes included.
std::string json_string(std::string_view text);

}  // namespace quarnelctl
