// The line protocol of the local interface, apart from the transport: what both the
// server and the client of every platform do with one line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarneld::protocol {

// How long a client waits for the answer to one request. A reload may set the
// board's power-off delay (a 500 ms commit, after waiting for other programs' calls
// of the board I/O library), and the service gives it 30 s before it answers that it
// did not finish.
inline constexpr std::chrono::seconds kAnswerTimeout{5};
inline constexpr std::chrono::seconds kReloadAnswerTimeout{40};
inline std::chrono::seconds answer_timeout(const nlohmann::json& request) {
  return request.is_object() && request.value("op", "") == "reload" ? kReloadAnswerTimeout
                                                                    : kAnswerTimeout;
}

// {"ok":false,"error":message}
nlohmann::json error_answer(const std::string& message);

// A message as it travels: compact JSON and a newline. Text that is not UTF-8 is
// replaced rather than refused, so an answer always goes out.
std::string encode(const nlohmann::json& message);

// An answer line (without its newline) as the JSON object it holds; throws
// std::runtime_error when it is not one.
nlohmann::json decode_answer(std::string_view line);

}  // namespace quarneld::protocol
