// The client of the local interface on every platform: the exchange of one request
// and its answer over the connection the platform opens.
#include <stdexcept>

#include "client_exchange.hpp"
#include "quarneld/local_client.hpp"
#include "quarneld/protocol.hpp"

namespace quarneld {

namespace {

// A line that does not decode leaves the connection open: take() has already removed it whole, so
// the next answer still starts at its own first byte.
nlohmann::json decoded(std::string_view line) {
  try {
    return protocol::decode_answer(line);
  } catch (const std::runtime_error& e) {
    throw ClientError(ClientError::Kind::unreadable, e.what());
  }
}

}  // namespace

nlohmann::json exchange(std::unique_ptr<ClientTransport>& transport, LineReader& answers,
                        const nlohmann::json& request) {
  using Outcome = ClientTransport::Outcome;
  if (!transport) throw ClientError(ClientError::Kind::closed, "the connection to quarneld is closed");
  const auto answer_timeout = protocol::answer_timeout(request);
  // One deadline covers the write and every read, so an answer that trickles in cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
  // Dropping the transport before the error is thrown makes the next call stop at the null check
  // above; otherwise an answer arriving late would be read as the reply to a later request.
  const auto closing = [&transport](ClientError::Kind kind, const std::string& message) {
    transport.reset();
    return ClientError(kind, message);
  };
  const std::string timed_out = "quarneld did not answer within " + std::to_string(answer_timeout.count()) + " s";

  const Outcome written = transport->write_all(protocol::encode(request), deadline);
  if (written == Outcome::timed_out) throw closing(ClientError::Kind::timed_out, timed_out);
  // The server closed before taking the request, maybe with an answer (too many
  // connections): that answer is still read.
  const bool refused = written == Outcome::failed;
  std::string answer;
  char buffer[16384];
  // Taking comes before reading because bytes kept from an earlier exchange may already hold a
  // whole line.
  for (;;) {
    switch (answers.take(answer)) {
      case LineReader::Take::line:
        return decoded(answer);
      case LineReader::Take::too_long:
        throw closing(ClientError::Kind::unreadable,
                      "quarneld's answer is longer than " + std::to_string(answers.max_line()) + " bytes");
      case LineReader::Take::more:
        break;
    }
    const ClientTransport::Read read = transport->read_some(buffer, sizeof buffer, deadline);
    if (read.outcome == Outcome::done) {
      answers.append(std::string_view(buffer, read.bytes));
    } else if (read.outcome == Outcome::timed_out && !refused) {
      throw closing(ClientError::Kind::timed_out, timed_out);
    } else {
      // Also reached by a time-out after a failed write: the request did not go out whole, so the
      // error does not speak of a slow answer.
      throw closing(ClientError::Kind::closed, "quarneld closed the connection without answering");
    }
  }
}

struct LocalClient::Impl {
  std::unique_ptr<ClientTransport> transport;
  // Kept beside the transport for the life of the client, since one read may bring bytes past the
  // answer's newline.
  LineReader answers{kMaxAnswer};
};

LocalClient::LocalClient(const std::string& endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->transport = connect_to_service(endpoint);
}

LocalClient::~LocalClient() = default;

nlohmann::json LocalClient::request(const nlohmann::json& request) {
  return exchange(impl_->transport, impl_->answers, request);
}

}  // namespace quarneld
