// The fleet's secret files: which files and folders are refused, in what words, and
// (POSIX) that what is read is the file that was checked.
#include "quarneld/secret_file.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include "object_rights.hpp"
#include "win32_accounts.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "private_file.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// A folder everyone may change, as a folder made under ProgramData by other means
// lets every user add files. (Wine keeps the rights set as the folder's Unix mode; the
// grant to Everyone reads back as set.)
TEST(SecretFilesOnWindows, AreRefusedInAFolderOthersMayChange) {
  const fs::path base = fs::temp_directory_path() / ("quarneld-secrets-" + std::to_string(std::random_device{}()));
  const fs::path good = base / "good";
  const fs::path open = base / "open";
  fs::create_directories(good);
  fs::create_directories(open);
  // As an administrator would give them with icacls.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + win32::own_sid() + L")(A;OICI;FA;;;WD)";
  ASSERT_TRUE(quarnel::test::set_file_rights(open, sddl));
  quarnel::test::write_private_file(good / "password", "secret\n");
  quarnel::test::write_private_file(open / "password", "secret\n");
  EXPECT_EQ(secret_file_problem(good / "password"), std::nullopt);
  EXPECT_EQ(read_secret(good / "password"), "secret");
  const auto problem = secret_file_problem(open / "password");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->rfind("its folder " + open.string() + ": Everyone may change it (add files", 0), 0u) << *problem;
  EXPECT_THROW((void)read_secret(open / "password"), std::runtime_error);
  fs::remove_all(base);
}
#else

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("quarneld-secrets-" + std::to_string(rd()));
    fs::create_directories(folder_ / "in");
    ::chmod((folder_ / "in").c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(SecretFiles, AreRefusedWhenOthersMayReadChangeOrReplaceThem) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& folder)> make;
    std::optional<std::string> problem;
  };
  const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
  const Case cases[] = {
      {"private", [](const fs::path&, const fs::path&) {}, std::nullopt},
      {"others read", [&](const fs::path& f, const fs::path&) { mode(f, 0644); },
       "others may read or change it (mode 0644): chmod 600 it"},
      {"the group reads", [&](const fs::path& f, const fs::path&) { mode(f, 0640); },
       "others may read or change it (mode 0640): chmod 600 it"},
      {"a folder others write", [&](const fs::path&, const fs::path& d) { mode(d, 0777); },
       "others may put another file in its place: its folder " + (folder_ / "in").string() +
           " may be written by others (mode 0777): chmod go-w it"},
      {"a folder the group writes", [&](const fs::path&, const fs::path& d) { mode(d, 0770); },
       "others may put another file in its place: its folder " + (folder_ / "in").string() +
           " may be written by others (mode 0770): chmod go-w it"},
      // Others may add files, but not remove or rename this one.
      {"a sticky folder others write", [&](const fs::path&, const fs::path& d) { mode(d, 01777); }, std::nullopt},
      {"a link to a private file",
       [&](const fs::path& f, const fs::path&) {
         fs::rename(f, folder_ / "in" / "real");
         fs::create_symlink(folder_ / "in" / "real", f);
       },
       "it is a symbolic link: name the file itself"},
      {"a folder in its place",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         fs::create_directory(f);
       },
       "it is not a regular file"},
      {"missing", [](const fs::path& f, const fs::path&) { fs::remove(f); }, "No such file or directory"},
  };
  const fs::path file = folder_ / "in" / "password";
  for (const Case& c : cases) {
    fs::remove_all(folder_ / "in");
    fs::create_directory(folder_ / "in");
    mode(folder_ / "in", 0700);
    quarnel::test::write_private_file(file, "secret\n");
    c.make(file, folder_ / "in");
    EXPECT_EQ(secret_file_problem(file), c.problem) << c.what;
    if (c.problem) {
      try {
        (void)read_secret(file);
        ADD_FAILURE() << c.what << ": read";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "cannot read " + file.string() + ": " + *c.problem) << c.what;
      }
    } else {
      EXPECT_EQ(read_secret(file), "secret") << c.what;
    }
  }
}

// Files and folders of another user; only root can make them.
TEST_F(SecretFiles, AreRefusedWhenAnotherUserOwnsThemOrTheirFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to another user";
  const fs::path file = folder_ / "in" / "password";
  quarnel::test::write_private_file(file, "secret");
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  EXPECT_EQ(secret_file_problem(file), "it belongs to user 4242, not to this program's user (0) or root");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((folder_ / "in").c_str(), 4242, 4242), 0);
  EXPECT_EQ(secret_file_problem(file), "its folder " + (folder_ / "in").string() +
                                           " belongs to user 4242, not to this program's user (0) or root, who may "
                                           "put another file in its place");
}

// Another file given the name after the check is not the one read: the content comes
// from the file that was opened and checked.
TEST_F(SecretFiles, TheContentReadIsTheCheckedFilesEvenWhenAnotherTakesItsName) {
  const fs::path file = folder_ / "in" / "password";
  quarnel::test::write_private_file(file, "checked\n");
  SecretFile opened(file);
  quarnel::test::write_private_file(folder_ / "in" / "other", "swapped\n", false);
  fs::rename(folder_ / "in" / "other", file);
  EXPECT_EQ(opened.read(), "checked");
  EXPECT_EQ(opened.read(), "checked");
  EXPECT_EQ(secret_file_problem(file), "others may read or change it (mode 0644): chmod 600 it");
}

#endif

}  // namespace
}  // namespace quarneld
