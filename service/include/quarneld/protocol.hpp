// The line protocol of the local interface, apart from the transport: what both the
// server and the client of every platform do with one line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarneld/operations.hpp"

namespace quarneld::protocol {

// How long a client waits for the answer to `request`: its operation's wait, the
// usual one for a request no operation knows.
inline std::chrono::seconds answer_timeout(const nlohmann::json& request) {
  const auto op = request.find("op");  // end() for a request that is no object
  const Operation* known =
      op != request.end() && op->is_string() ? find_operation(op->get_ref<const std::string&>()) : nullptr;
  return known != nullptr ? known->answer_timeout : kAnswerTimeout;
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
