// The test broker and its clients (mqtt_broker.hpp).
#include "mqtt_broker.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "command_line.hpp"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

namespace quarneld::mqtt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::test::Process;


// ---- Paths: the broker reads Unix paths, this program opens its own ------------------
std::string unix_file(const std::string& name) { return std::string(QUARNEL_MQTT_FILES) + "/" + name; }

#if defined(_WIN32)
// wine64 maps the Unix file system to a drive; its kernel32 says where.
FARPROC wine_entry(const wchar_t* module, const char* name) { return GetProcAddress(GetModuleHandleW(module), name); }
bool under_wine() { return wine_entry(L"ntdll.dll", "wine_get_version") != nullptr; }
std::string local_path(const std::string& unix_path) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(wine_entry(L"kernel32.dll", "wine_get_dos_file_name")));
  WCHAR* dos = to_dos(unix_path.c_str());
  if (dos == nullptr) throw std::runtime_error("no Windows path for " + unix_path);
  const std::string path = fs::path(dos).string();
  HeapFree(GetProcessHeap(), 0, dos);
  return path;
}
#else
std::string local_path(const std::string& unix_path) { return unix_path; }
#endif

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Loopback TCP ----------------------------------------------------------------------
#if defined(_WIN32)
using Socket = SOCKET;
using IoSize = int;  // what send() and recv() take as a length
void close_socket(Socket s) { closesocket(s); }
struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsock_user;
#else
using Socket = int;
using IoSize = std::size_t;
void close_socket(Socket s) { ::close(s); }
#endif

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Ports that nothing listens on: each held until all are chosen, so they differ.
std::vector<int> free_ports(int count) {
  std::vector<Socket> held;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no free loopback port");
    }
    held.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (const Socket s : held) close_socket(s);
  return ports;
}

bool listening(int port) {
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close_socket(s);
  return ok;
}

// Where the broker listens: 127.0.0.1, which url() names, and every address of
// "localhost" that this machine's loopback has (Debian's standard hosts file gives ::1
// first, a trimmed one 127.0.0.1 alone), so a test's name points where the broker is
// whatever the machine's hosts file says.
std::vector<std::string> listen_addresses() {
  std::vector<std::string> addresses{"127.0.0.1"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", "0", &hints, &found) != 0) return addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0 ||
        std::find(addresses.begin(), addresses.end(), text) != addresses.end()) {
      continue;
    }
    const Socket s = socket(a->ai_family, SOCK_STREAM, 0);
    const bool usable = bind(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0;
    close_socket(s);
    if (usable) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

Broker::Broker(bool persistent) {
  static std::atomic<int> count{0};
  work_ = unix_file("broker-" + std::to_string(process_id()) + "-" + std::to_string(++count));
  fs::create_directories(local_path(work_));
  const auto ports = free_ports(3);
  plain = ports[0];
  tls = ports[1];
  elsewhere = ports[2];
  std::ofstream config(local_path(work_ + "/mosquitto.conf"));
  // Run as root (a CI machine's user), the broker would switch to the "mosquitto"
  // user, which cannot read the build tree; "root" keeps whoever started it.
  config << "user root\n"
         << "per_listener_settings true\n"
         << (persistent ? "persistence true\npersistence_location " + work_ + "/\n" : "persistence false\n")
         << "pid_file " << work_ << "/broker.pid\n"
         << "log_dest file " << work_ << "/broker.log\n";
  // Plain MQTT carries no login, as a local bridge takes none; TLS wants the password.
  const std::string login = "allow_anonymous false\npassword_file " + unix_file("passwd") + "\n";
  const std::string tls_files = login + "cafile " + unix_file("ca.pem") + "\ncertfile " + unix_file("server.pem") +
                                "\nkeyfile " + unix_file("server.key") + "\nrequire_certificate true\n";
  const std::string elsewhere_files = login + "cafile " + unix_file("ca.pem") + "\ncertfile " +
                                      unix_file("elsewhere.pem") + "\nkeyfile " + unix_file("elsewhere.key") + "\n";
  for (const std::string& address : listen_addresses()) {
    config << "listener " << plain << " " << address << "\nallow_anonymous true\n"
           << "listener " << tls << " " << address << "\n" << tls_files
           << "listener " << elsewhere << " " << address << "\n" << elsewhere_files;
  }
  config.close();
  start();
}

#if defined(_WIN32)
void Broker::start_linux_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& output) {
  std::wstring command = quarnel::quote_argument(fs::path(local_path(program)).wstring());
  for (const auto& a : args) command += L" " + quarnel::quote_argument(fs::path(a).wstring());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Explicit standard handles: the Linux program must not hold the test runner's pipes.
  HANDLE out = CreateFileW(fs::path(local_path(output)).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  const DWORD error = GetLastError();
  CloseHandle(out);
  CloseHandle(in);
  if (!ok) throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) + ")");
  if (info.hProcess) CloseHandle(info.hProcess);
  if (info.hThread) CloseHandle(info.hThread);
}

void Broker::start() {
  // The pid file named here is never made: without it, start-stop-daemon would take any
  // running `timeout` for this broker and start nothing.
  start_linux_program(QUARNEL_START_STOP_DAEMON,
                      {"--start", "--background", "--pidfile", work_ + "/unused.pid", "--output", work_ + "/broker.out",
                       "--exec", QUARNEL_TIMEOUT, "--", "120", QUARNEL_MOSQUITTO, "-c", work_ + "/mosquitto.conf"},
                      work_ + "/start.out");
  running_ = true;
  wait_listening();
}

void Broker::stop() {
  if (!running_) return;
  running_ = false;
  const std::string pid_file = local_path(work_ + "/broker.pid");
  const std::string pid = read_file(pid_file);
  if (pid.empty()) return;
  start_linux_program(QUARNEL_KILL, {"-TERM", pid}, work_ + "/kill.out");
  // The broker removes its pid file as it ends.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
}
#else
void Broker::start() {
  process_ = std::make_unique<Process>(QUARNEL_MOSQUITTO, std::vector<std::string>{"-c", work_ + "/mosquitto.conf"});
  wait_listening();
}

// As a broker is stopped: asked to end, so that a persistent one saves its sessions.
void Broker::stop() {
  if (!process_) return;
  ::kill(static_cast<pid_t>(process_->id()), SIGTERM);
  process_->wait_for(10s);
  process_.reset();
}
#endif

// ---- A broker that takes the connection and then fails ------------------------------------
// A write to a client gone ends in an error, not the signal that would end the tests.
#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

struct FailingBroker::Impl {
  After after;
  int acknowledged;
  int qos;
  Socket listener{};
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  std::atomic<int> published{0};
  std::atomic<int> sent{0};
  std::atomic<int> logins{0};
  std::atomic<int> passwords{0};
  std::thread thread;

  // Waits for something to read (or room to write); false when stopping.
  bool ready(Socket s, bool to_write = false) const {
    while (!stop.load()) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval wait{0, 100'000};
      const int n = select(static_cast<int>(s) + 1, to_write ? nullptr : &set, to_write ? &set : nullptr, nullptr, &wait);
      if (n != 0) return n > 0;
    }
    return false;
  }
  bool readable(Socket s) const { return ready(s); }
  bool read_exactly(Socket s, unsigned char* into, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      if (!readable(s)) return false;
      const auto n = recv(s, reinterpret_cast<char*>(into) + done, static_cast<IoSize>(size - done), 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void send_all(Socket s, const std::string& bytes) {
    send(s, bytes.data(), static_cast<IoSize>(bytes.size()), 0);
  }
  // One MQTT packet: its first byte and its body; false at the end of the connection.
  bool read_packet(Socket s, unsigned char& type, std::string& body) const {
    if (!read_exactly(s, &type, 1)) return false;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      unsigned char digit = 0;
      if (!read_exactly(s, &digit, 1)) return false;
      length |= static_cast<std::size_t>(digit & 0x7F) << shift;
      if ((digit & 0x80) == 0) break;
    }
    body.assign(length, '\0');
    return length == 0 || read_exactly(s, reinterpret_cast<unsigned char*>(body.data()), length);
  }

  void serve(Socket s) {
    unsigned char type = 0;
    std::string body;
    if (!read_packet(s, type, body) || (type & 0xF0) != 0x10) return;  // the failover's TCP probe sends nothing
    // MQTT 3.1.1's CONNECT: "MQTT" with its length, the level, then the flags.
    const unsigned char flags = body.size() > 7 ? static_cast<unsigned char>(body[7]) : 0;
    if ((flags & 0x80) != 0) ++logins;
    if ((flags & 0x40) != 0) ++passwords;
    ++sessions;  // counted before the client can hear of it
    send_all(s, std::string("\x20\x02\x00\x00", 4));  // CONNACK: accepted
    // A moment for the client to take the session as made, so that what follows
    // fails a session rather than the attempt.
    std::this_thread::sleep_for(200ms);
    if (after == After::kClose) return;
    if (after == After::kGarbage) send_all(s, std::string("\x00\x00not MQTT", 10));  // packet type 0 is reserved
    if (after == After::kPublish) {
      // Topic "cmd", a packet id when QoS 1 or 2, 1 KiB of payload: 1029 or 1031 bytes.
      const std::size_t length = 5 + (qos > 0 ? 2 : 0) + 1024;
      for (int id = 1; ready(s, true); ++id) {
        std::string packet{static_cast<char>(0x30 | (qos << 1)), static_cast<char>(0x80 | (length & 0x7F)),
                           static_cast<char>(length >> 7), 0, 3, 'c', 'm', 'd'};
        if (qos > 0) packet += {static_cast<char>(id >> 8 & 0xFF), static_cast<char>(id & 0xFF)};
        packet.append(1024, 'x');
        const auto n = send(s, packet.data(), static_cast<IoSize>(packet.size()), kNoSignal);
        if (n < 0 || static_cast<std::size_t>(n) != packet.size()) break;
        ++sent;
        if (id == 65535) id = 0;
      }
      return;
    }
    int acks = acknowledged;
    while (read_packet(s, type, body)) {
      if (after == After::kStall && type == 0xC0) send_all(s, std::string("\xD0\x00", 2));  // PINGRESP
      if ((type & 0xF0) != 0x30) continue;  // no answer to pings when silent
      ++published;
      const std::size_t topic =
          body.size() >= 2 ? std::size_t{static_cast<unsigned char>(body[0])} * 256 + static_cast<unsigned char>(body[1]) : 0;
      if ((type & 0x06) != 0 && acks > 0 && body.size() >= topic + 4) {
        --acks;
        send_all(s, std::string("\x40\x02", 2) + body.substr(topic + 2, 2));  // PUBACK with its packet id
      }
    }
  }

  void run() {
    while (readable(listener)) {
      const Socket s = accept(listener, nullptr, nullptr);
      serve(s);
      close_socket(s);
    }
  }
};

FailingBroker::FailingBroker(After after, int acknowledged, int qos) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.after = after;
  i.acknowledged = acknowledged;
  i.qos = qos;
  i.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (bind(i.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(i.listener, 8) != 0 ||
      getsockname(i.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close_socket(i.listener);
    throw std::runtime_error("the failing broker cannot listen on a loopback port");
  }
  i.port = ntohs(address.sin_port);
  i.thread = std::thread([&i] { i.run(); });
}

FailingBroker::~FailingBroker() {
  impl_->stop = true;
  impl_->thread.join();
  close_socket(impl_->listener);
}

int FailingBroker::port() const { return impl_->port; }
int FailingBroker::sessions() const { return impl_->sessions.load(); }
int FailingBroker::published() const { return impl_->published.load(); }
int FailingBroker::sent() const { return impl_->sent.load(); }
int FailingBroker::logins() const { return impl_->logins.load(); }
int FailingBroker::passwords() const { return impl_->passwords.load(); }

SilentBroker::SilentBroker() {
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  // Its backlog holds every connection of the tests unaccepted: the system completes
  // them, and nothing reads.
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close_socket(s);
    throw std::runtime_error("the silent broker cannot listen on a loopback port");
  }
  listener_ = static_cast<std::uintptr_t>(s);
  port_ = ntohs(address.sin_port);
}

SilentBroker::~SilentBroker() { close_socket(static_cast<Socket>(listener_)); }

// ---- Clients -----------------------------------------------------------------------------
BrokerAddress broker_at(const std::string& url) {
  BrokerAddress address;
  if (const auto why = parse_broker(url, address, "the client's options")) {
    throw std::invalid_argument("\"" + url + "\" " + *why);
  }
  return address;
}

ClientOptions options_for(const std::string& broker) {
  ClientOptions options;
  options.brokers = {broker_at(broker)};
  // Plain MQTT carries no secret: the plain listener takes anyone.
  if (!options.brokers[0].tls) return options;
  options.ca_file = local_path(unix_file("ca.pem"));
  options.cert_file = local_path(unix_file("client.pem"));
  options.key_file = local_path(unix_file("client.key"));
  options.username = kUser;
  options.password = kPassword;
  return options;
}

std::string url(const char* scheme, int port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

}  // namespace quarneld::mqtt
