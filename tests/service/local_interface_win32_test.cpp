// The local interface on its named pipe: the configured group, the pipe's rights,
// pipe names, and the client's errors. Under wine every process runs as one user, an
// administrator, so other users' connections cannot be shown here: the places kept
// for privileged peers and each user's share are shown on Linux
// (local_interface_test.cpp) and, as a rule, in places_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "local_interface.hpp"
#include "local_interface_fixture.hpp"
#include "local_interface_win32_transport.hpp"
#include "quarneld/local_client.hpp"
#include "object_rights.hpp"
#include "win32_accounts.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
using test::contains;
using test::RawConnection;

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(sid, &text);
  std::wstring s = text != nullptr ? text : L"?";
  LocalFree(text);
  return s;
}

// This process's account, as text.
std::wstring own_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// The transport-free cases are in local_interface_protocol_test.cpp.
class LocalInterfaceWin32 : public test::LocalInterfaceFixture<test::NamedPipe> {};

TEST_F(LocalInterfaceWin32, AnUnknownGroupIsLoggedAKnownOneIsNot) {
  const struct {
    const char* group;
    bool logged;
  } cases[] = {{"", false}, {"Users", false}, {"no-such-group-of-quarneld", true}};
  for (const auto& c : cases) {
    const auto server = start(c.group);
    EXPECT_EQ(LocalClient(endpoint()).request({{"op", "status"}}).value("ok", false), true) << c.group;
    const auto lines = log_lines();
    const bool logged = !lines.empty() && contains(lines.back(), "does not exist");
    EXPECT_EQ(logged, c.logged) << c.group;
    clear_log();
  }
}

// Authenticated users may connect, read and write, but not make an instance of the
// pipe (FILE_CREATE_PIPE_INSTANCE): no program of theirs can answer in the service's
// place. SYSTEM, Administrators and the service's own account have full control.
TEST_F(LocalInterfaceWin32, PipeGrantsUsersConnectButNotNewInstances) {
  const auto server = start();
  RawConnection c(endpoint());
  const auto aces = quarnel::test::allowed_aces(c.handle());
  ASSERT_FALSE(aces.empty());
  const std::wstring self = own_sid();
  bool users = false;
  for (const auto& [sid, mask] : aces) {
    if (sid == L"S-1-5-11") {
      users = true;
      EXPECT_EQ(mask, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE));
      EXPECT_EQ(mask & FILE_CREATE_PIPE_INSTANCE, 0u);
    } else {
      EXPECT_TRUE(sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == self) << testing::PrintToString(sid);
      EXPECT_EQ(mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << testing::PrintToString(sid);
    }
  }
  EXPECT_TRUE(users);
}

// A pipe of the service's name that another process serves is named with that
// process and its account, as the service's alarm says it; here the process is this
// test's own, the only one wine can show.
TEST_F(LocalInterfaceWin32, APipeServedByAnotherProcessIsNamedWithItsProcess) {
  const auto first = start();
  try {
    LocalServer second(endpoint(), "", handler);
    ADD_FAILURE() << "a second server was made on " << endpoint();
  } catch (const EndpointTaken& e) {
    const std::string message = e.what();
    EXPECT_TRUE(contains(message, endpoint() + " is served by another process: process " +
                                      std::to_string(GetCurrentProcessId()) + " (" +
                                      win32::process_account(GetCurrentProcessId())->name + ")"))
        << message;
  }
}

// The service's virtual account is known from its name alone, as Windows makes it:
// the well-known SID of TrustedInstaller's.
TEST(ServiceSid, IsMadeFromTheNameAsWindowsMakesIt) {
  EXPECT_EQ(win32::service_sid(L"TrustedInstaller"), L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(win32::service_sid(L"trustedinstaller"), win32::service_sid(L"TrustedInstaller"));
}

TEST_F(LocalInterfaceWin32, ClientErrorsSayWhatIsWrong) {
  const struct {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {endpoint(), "quarneld is not running (no pipe " + endpoint() + ")"},
      {R"(C:\quarneld.sock)", R"(the endpoint 'C:\quarneld.sock' must be a pipe name \\.\pipe\NAME)"},
      {R"(\\server\pipe\quarneld)", "must be a pipe name"},
  };
  for (const auto& c : cases) {
    try {
      LocalClient client(c.endpoint);
      ADD_FAILURE() << c.endpoint << " was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), c.error)) << e.what();
    }
  }
}

// Whatever the configuration takes as a pipe name the server opens, and whatever it
// refuses the server refuses with the same words: a name in another case is the same
// pipe, and a backslash in the name is no pipe the system makes.
TEST_F(LocalInterfaceWin32, TheConfigurationAndTheServerAgreeOnPipeNames) {
  const std::string unique = endpoint().substr(std::string_view(R"(\\.\pipe\)").size());
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {R"(\\.\PIPE\)" + unique, true},
      {R"(\\.\Pipe\)" + unique + "-b", true},
      {endpoint() + R"(\b)", false},
      {R"(\\.\pipe\)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quarneld::ConfigResult config =
        quarneld::parse_config("[interface]\npipe = '" + c.name + "'", "test.toml");
    EXPECT_EQ(config.errors.empty(), c.valid) << (config.errors.empty() ? "" : config.errors[0]);
    try {
      LocalServer server(c.name, "", handler);
      EXPECT_TRUE(c.valid) << "the server opened it";
      // The pipe is the same in any case of its prefix.
      EXPECT_EQ(LocalClient(R"(\\.\pipe\)" + c.name.substr(9)).request({{"op", "status"}}).value("ok", false), true);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.valid) << e.what();
      ASSERT_FALSE(config.errors.empty());
      EXPECT_TRUE(contains(config.errors[0], "must be a pipe name")) << config.errors[0];
      EXPECT_TRUE(contains(e.what(), "must be a pipe name")) << e.what();
    }
  }
}

}  // namespace
}  // namespace quarneld
