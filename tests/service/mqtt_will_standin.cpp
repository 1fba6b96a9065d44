// A vehicle that connects to the broker with a last will and then either leaves
// cleanly or waits to be killed, for the MQTT tests.
//   mqtt_will_standin BROKER CA CERT KEY USER PASSWORD WILL_TOPIC disconnect|wait
// Prints "connected" once connected. "wait" waits at most 60 s.
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "quarneld/mqtt_client.hpp"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: mqtt_will_standin BROKER CA CERT KEY USER PASSWORD WILL_TOPIC disconnect|wait\n");
    return 2;
  }
  quarneld::mqtt::ClientOptions options;
  quarneld::BrokerAddress broker;
  if (const auto why = quarneld::parse_broker(argv[1], broker, "the other arguments")) {
    std::fprintf(stderr, "mqtt_will_standin: BROKER %s\n", why->c_str());
    return 2;
  }
  options.brokers = {broker};
  options.ca_file = argv[2];
  options.cert_file = argv[3];
  options.key_file = argv[4];
  options.username = argv[5];
  options.password = argv[6];
  options.client_id = "will-standin";
  options.will = quarneld::mqtt::Will{argv[7], "offline", 1, false};
  try {
    quarneld::mqtt::Client client(options);
    client.connect();
    std::printf("connected\n");
    std::fflush(stdout);
    if (std::string(argv[8]) == "wait") std::this_thread::sleep_for(std::chrono::seconds(60));
    client.disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_will_standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
