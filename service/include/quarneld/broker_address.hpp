// The address of an MQTT broker as quarneld's configuration, its MQTT client and
// quarnelctl's fleet watch take it: "mqtts://host[:port]" (TLS, port 8883 when left
// out) anywhere, or "mqtt://host[:port]" (plain TCP, port 1883) only on this machine,
// where a local broker bridges to the fleet's and no login crosses the network in the
// clear. The host is a name, an IPv4 address or an IPv6 address in brackets; nothing
// comes after the port, and no login comes in the address.
#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarneld {

struct BrokerAddress {
  bool tls = true;
  std::string host;  // an IPv6 address without its brackets
  int port = 8883;

  // The address as messages name it, with its port: "mqtts://fleet.example.net:8883",
  // "mqtt://[::1]:1883". It reads back through parse_broker to the same address.
  std::string url() const {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "mqtts://" : "mqtt://") + shown + ":" + std::to_string(port);
  }
  bool operator==(const BrokerAddress&) const = default;
};

// Reads `text` into `out`; nullopt when it is an address, else why not, as words that
// follow the address in a message ("must start with mqtts:// ..."). `login_hint`
// says where a user name and password go instead of the address ("--username and
// --password-file"). `out` is left as it was when the text is refused.
inline std::optional<std::string> parse_broker(std::string_view text, BrokerAddress& out,
                                               std::string_view login_hint) {
  BrokerAddress b;
  std::string_view rest;
  if (text.starts_with("mqtts://")) {
    rest = text.substr(8);
  } else if (text.starts_with("mqtt://")) {
    b.tls = false;
    b.port = 1883;
    rest = text.substr(7);
  } else {
    return "must start with mqtts:// (TLS) or mqtt:// (plain, this machine only)";
  }
  if (rest.find('@') != std::string_view::npos) {
    return "must not carry a user name or password: use " + std::string(login_hint);
  }
  std::string_view host;
  std::optional<std::string_view> port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "has an IPv6 address without its closing ]";
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return "must be mqtts://host or mqtts://host:port";
    if (!after.empty()) port = after.substr(1);
    const bool ipv6 = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!ipv6) return "has no IPv6 address between [ and ]";
  } else {
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    const bool name = !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    if (!name) return "must be mqtts://host or mqtts://host:port (a host name or address, nothing after the port)";
  }
  if (port) {
    int n = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (port->empty() || ec != std::errc{} || end != port->data() + port->size() || n < 1 || n > 65535) {
      return "has a port that is not 1 to 65535";
    }
    b.port = n;
  }
  b.host = std::string(host);
  const bool loopback = b.host == "127.0.0.1" || b.host == "localhost" || b.host == "::1";
  if (!b.tls && !loopback) {
    return "uses mqtt:// (no TLS) to another machine; use mqtts://, or mqtt:// only to 127.0.0.1, localhost or "
           "[::1]";
  }
  out = std::move(b);
  return std::nullopt;
}

// Plain MQTT carries no secret: its port (1883) is not privileged, so any user of this
// machine who binds it before the broker would read the login and the messages, and
// acknowledge them in the broker's stead. nullopt when `b` may carry `secret` (it is
// TLS), else why not, as words for a message: `secret` names what would be sent ("a
// password", "a client certificate").
inline std::optional<std::string> plain_carries_no(const BrokerAddress& b, std::string_view secret) {
  if (b.tls) return std::nullopt;
  return b.url() + " is plain MQTT, which must carry no " + std::string(secret) +
         ": use mqtts://, or mqtt:// to a local broker that bridges to the fleet's and takes no login";
}

}  // namespace quarneld
