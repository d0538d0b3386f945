// One program per data folder: a second start, in this process or as the
// real program, finds the folder in use and changes nothing in it; a first
// one killed outright leaves the folder free.
#include "shell/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/paths.h"

namespace tolvenmark::shell {
namespace {

namespace fs = std::filesystem;
using Kind = InstanceLockError::Kind;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every entry under `dir` with its bytes and its time of change.
std::map<std::string, std::pair<std::string, fs::file_time_type>> tree(const fs::path& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = {
        e.is_regular_file() ? slurp(e.path()) : std::string("(dir)"), e.last_write_time()};
  }
  return out;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  InstanceLockTest()
      : home_(fs::temp_directory_path() /
              ("tolvenmark-instance-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  ~InstanceLockTest() override { fs::remove_all(home_); }

  fs::path data() const { return home_ / "data" / kAppIdentifier; }

  fs::path home_;
};

TEST_F(InstanceLockTest, ASecondLockOfTheFolderIsRefusedUntilTheFirstGoes) {
  auto first = lock_data_dir(data());
  ASSERT_TRUE(first) << first.error().message();
  auto second = lock_data_dir(data());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::kInUse);
  EXPECT_NE(second.error().message().find("already running"), std::string::npos);
  EXPECT_TRUE(lock_data_dir(home_ / "other"));  // another folder is another program's
  first = lock_data_dir(home_ / "other");       // the first lock goes
  EXPECT_TRUE(lock_data_dir(data()));
}

// The lock dies with its process, however it ends.
TEST_F(InstanceLockTest, AFirstProgramKilledOutrightLeavesTheFolderFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = lock_data_dir(data());
    const char got = held ? '1' : '0';
    (void)::write(ready[1], &got, 1);
    for (;;)
      ::pause();
  }
  char got = 0;
  const bool told = ::read(ready[0], &got, 1) == 1;
  auto probe = lock_data_dir(data());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(told);
  ASSERT_EQ(got, '1');
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().kind, Kind::kInUse);
  EXPECT_TRUE(lock_data_dir(data()));
}

// The real program started a second time ends with its own status, says
// why, and leaves every file of the data folder as it was.
TEST_F(InstanceLockTest, TheProgramStartedOnAFolderInUseChangesNothingAndSaysSo) {
  auto first = lock_data_dir(data());
  ASSERT_TRUE(first);
  std::ofstream(data() / "wallet.json") << R"({"version": 1})";
  fs::create_directories(data() / "vault");
  std::ofstream(data() / "vault" / "a.json") << "sealed";
  const auto before = tree(home_ / "data");
  const fs::path err = home_ / "err.txt";
  // Without a display and with a details file that does not exist: were the
  // lock not checked first, the program would end another way.
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quote(home_.string()) +
                          " XDG_DATA_HOME=" + quote((home_ / "data").string()) +
                          " TOLVENMARK_NETWORK_DETAILS=" + quote((home_ / "absent.json").string()) +
                          " timeout -k 5 60 " + quote(TOLVENMARK_BINARY) + " 2>" +
                          quote(err.string()) + " >/dev/null";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAlreadyRunningStatus);
  EXPECT_NE(
      slurp(err).find("Tolvenmark is already running with the data folder " + data().string()),
      std::string::npos)
      << slurp(err);
  EXPECT_EQ(tree(home_ / "data"), before);
}

}  // namespace
}  // namespace tolvenmark::shell
