// What every platform's local interface shares: the line protocol and the endpoint.
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "local_interface.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/local_client.hpp"
#include "quarneld/protocol.hpp"

namespace quarneld {

namespace protocol {

// Each inner pair starts with a string, so the JSON library builds an object here, not an array of
// arrays.
nlohmann::json error_answer(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// Indent -1 keeps the message on one line, and a newline inside a string is escaped as \n, so the
// one appended here is the only raw newline and ends the message. Bytes that are not UTF-8 are
// replaced; the default handler would throw, even from the catch blocks of answer_line.
std::string encode(const nlohmann::json& message) {
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

std::string answer_line(std::string_view line, RequestHandler& handler, const Peer& peer) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return encode(error_answer(std::string("the request is not JSON: ") + e.what()));
  }
  // The order matters: operator[] throws on an array or a number, and on an object without "op" it
  // would insert a null.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return encode(error_answer("a request is a JSON object with a string \"op\""));
  }
  // Both servers call this on a thread with no catch of its own, where an escaping exception would
  // end the process.
  try {
    return encode(handler.handle(request, peer));
  } catch (const std::exception& e) {
    return encode(error_answer("quarneld failed on '" + request["op"].get<std::string>() + "': " + e.what()));
  } catch (...) {
    return encode(error_answer("quarneld failed on '" + request["op"].get<std::string>() + "'"));
  }
}

std::string too_long_line(std::size_t max_line) {
  return encode(error_answer("a request is at most " + std::to_string(max_line) + " bytes long; closing the connection"));
}

std::string too_many_connections_line(std::size_t max_connections) {
  return encode(
      error_answer("quarneld has " + std::to_string(max_connections) + " connections open; try again later"));
}

std::string too_many_from_user_line(std::size_t per_user) {
  return encode(error_answer("quarneld takes at most " + std::to_string(per_user) +
                             " connections from one user; close one and try again"));
}

// With the default options this reads "keeps 16 of its 64 connections".
std::string places_kept_line(std::size_t max_connections, std::size_t kept_for_privileged) {
  return encode(error_answer("quarneld keeps " + std::to_string(kept_for_privileged) + " of its " +
                             std::to_string(max_connections) +
                             " connections for privileged callers, and the others are open; try again later"));
}

// Checks the shape only: an answer with "ok" false is returned like any other, for the caller to
// examine.
nlohmann::json decode_answer(std::string_view line) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("quarneld's answer is not JSON");
  }
  if (!answer.is_object()) throw std::runtime_error("quarneld's answer is not a JSON object");
  return answer;
}

}  // namespace protocol

std::string default_endpoint() { return endpoint::for_clients(); }

}  // namespace quarneld
