/*
 * take() cuts the buffered bytes at the first newline and erases what it hands out; take_request()
 * repeats it until a line with content comes or no line can be taken.
 */
#include "line_reader.hpp"

#include <algorithm>

namespace quarneld {

LineReader::Take LineReader::take(std::string& line) {
  std::size_t end = buffer_.find('\n');
  if (end == std::string::npos) {
    // Past the limit without a newline: no need to wait for the rest.
    if (buffer_.size() > max_line_) return Take::too_long;
    if (!ended_ || buffer_.empty()) return Take::more;
    end = buffer_.size();
  }
  if (end > max_line_) return Take::too_long;
  line.assign(buffer_, 0, end);
  // A last line without a newline ends at the buffer's size: 5 bytes give min(6, 5) = 5.
  buffer_.erase(0, std::min(end + 1, buffer_.size()));
  return Take::line;
}

LineReader::Take LineReader::take_request(std::string& line) {
  for (;;) {
    const Take taken = take(line);
    if (taken != Take::line) return taken;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) return taken;
  }
}

}  // namespace quarneld
