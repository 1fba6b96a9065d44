// A byte stream cut into lines: what every server and client of the local interface
// reads with. Bytes go in as they come; complete lines come out, each without its
// newline, and the bytes of a line still coming are kept for the next read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarneld {

class LineReader {
 public:
  enum class Take {
    line,      // a line was taken
    more,      // no complete line yet: more bytes are needed
    too_long,  // the next line is longer than max_line, whether its newline came or not
  };

  // max_line: the longest line taken, in bytes without its newline.
  explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The peer sent all it will send: the bytes left without a newline are its last line.
  void end_of_input() { ended_ = true; }
  // The next line (without its newline) into `line`.
  Take take(std::string& line);
  // The next request: as take(), with a CR before the newline taken off and blank
  // lines skipped. The limit counts the CR.
  Take take_request(std::string& line);
  // Forgets what is kept, as when the connection is to close.
  void clear() { buffer_.clear(); }

  std::size_t max_line() const { return max_line_; }
  bool ended() const { return ended_; }
  // The bytes kept: of lines not yet taken.
  std::size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }

 private:
  std::size_t max_line_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace quarneld
