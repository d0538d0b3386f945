// One program per data folder: a second start, in this process or as the
// real program, finds the folder in use and changes nothing in it; a first
// one killed outright leaves the folder free.
#include "shell/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "shell/network_details.h"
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
  fs::path err() const { return home_ / "err.txt"; }

  // The real program, without a display and with a details file that does
  // not exist: past the lock it ends on the details; its standard error goes
  // to err().
  int start_program() const {
    const std::string cmd =
        "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quote(home_.string()) +
        " XDG_DATA_HOME=" + quote((home_ / "data").string()) +
        " TOLVENMARK_NETWORK_DETAILS=" + quote((home_ / "absent.json").string()) +
        " timeout -k 5 60 " + quote(TOLVENMARK_BINARY) + " 2>" + quote(err().string()) +
        " >/dev/null";
    return std::system(cmd.c_str());
  }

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

// What `lock` answers in a child process that may not write the lock file:
// as another user when run by root (root writes any file), '1' for a lock
// held, else the failure's text. The child holds its lock until `release`
// closes.
struct Child {
  pid_t pid = -1;
  int release = -1;
  std::string answer;
};

Child lock_without_write(const fs::path& dir) {
  fs::permissions(dir / kInstanceLockFile, fs::perms::owner_read | fs::perms::group_read |
                                               fs::perms::others_read);
  int told[2], hold[2];
  if (::pipe(told) != 0 || ::pipe(hold) != 0)
    return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(told[0]);
    ::close(hold[1]);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(1);
    ::alarm(10);  // a lock that waits ends the child, and its answer is empty
    auto held = lock_data_dir(dir);
    const std::string answer = held ? std::string("1") : held.error().message();
    (void)::write(told[1], answer.data(), answer.size());
    ::close(told[1]);
    char c;
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  Child out{child, hold[1], {}};
  char buf[512];
  for (ssize_t n; (n = ::read(told[0], buf, sizeof buf)) > 0;)
    out.answer.append(buf, static_cast<std::size_t>(n));
  ::close(told[0]);
  return out;
}

void end(Child& c) {
  ::close(c.release);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

// flock needs no write access: a lock file that may only be read still
// keeps a second start out.
TEST_F(InstanceLockTest, AReadOnlyLockFileIsLockedAllTheSame) {
  fs::create_directories(data());
  std::ofstream(data() / kInstanceLockFile).close();
  for (const fs::path& d : {home_, home_ / "data", data()})  // the other user reaches it
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Child first = lock_without_write(data());
  ASSERT_GT(first.pid, 0);
  auto second = lock_data_dir(data());
  end(first);
  EXPECT_EQ(first.answer, "1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::kInUse);
  EXPECT_TRUE(lock_data_dir(data()));
}

// A lock path that is no regular file is no lock: the start hears so at
// once, for the owner and for a user who may not write it; before, a FIFO
// held such a user's start for ever, before any window.
TEST_F(InstanceLockTest, ALockPathThatIsNoFileIsRefusedAtOnce) {
  fs::create_directories(data());
  for (const fs::path& d : {home_, home_ / "data", data()})  // the other user reaches it
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path lock = data() / kInstanceLockFile;
  const auto fifo = [&] { return ::mkfifo(lock.c_str(), 0644) == 0; };
  const auto socket = [&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (lock.string().size() >= sizeof a.sun_path)
      return false;
    std::strcpy(a.sun_path, lock.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
      ::close(fd);
    return bound;
  };
  // A link is followed; what it leads to must be a file.
  const auto link = [&] {
    fs::remove(home_ / "elsewhere");
    return ::mkfifo((home_ / "elsewhere").c_str(), 0644) == 0 &&
           (fs::create_symlink(home_ / "elsewhere", lock), true);
  };
  const std::pair<const char*, std::function<bool()>> kinds[] = {
      {"fifo", fifo}, {"socket", socket}, {"link", link}};
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    fs::remove(lock);
    ASSERT_TRUE(make());
    const std::string refused =
        "the data folder cannot be locked (" + lock.string() + ": not a regular file)";
    {
      auto own = lock_data_dir(data());
      EXPECT_TRUE(!own && own.error().kind == Kind::kCannotLock &&
                  own.error().message().starts_with(refused))
          << (own ? "locked" : own.error().message());
    }
    if (fs::is_symlink(lock))
      continue;  // its mode is the target's
    Child other = lock_without_write(data());
    ASSERT_GT(other.pid, 0);
    end(other);
    EXPECT_TRUE(other.answer.starts_with(refused)) << other.answer;
  }
}

// No lock at all (here the lock file's place is taken by a folder): the
// failure says that a second start would not be stopped.
TEST_F(InstanceLockTest, ALockThatCannotBeHadSaysWhatItLeavesOpen) {
  fs::create_directories(data() / kInstanceLockFile);
  auto r = lock_data_dir(data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::kCannotLock);
  EXPECT_EQ(r.error().message(),
            "the data folder cannot be locked (" + (data() / kInstanceLockFile).string() +
                ": Is a directory) — a second start on it would not be stopped: keep to one "
                "Tolvenmark window");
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
  const int status = start_program();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAlreadyRunningStatus);
  EXPECT_NE(slurp(err()).find("Tolvenmark is already running with the data folder " +
                              data().string()),
            std::string::npos)
      << slurp(err());
  EXPECT_EQ(tree(home_ / "data"), before);
}

// A folder that cannot be locked at all does not keep the program from its
// files: it goes on (here to the missing details file) and says so.
TEST_F(InstanceLockTest, TheProgramOnAFolderThatCannotBeLockedGoesOnAndSaysSo) {
  fs::create_directories(data() / kInstanceLockFile);
  const int status = start_program();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kBadNetworkDetailsStatus);
  EXPECT_NE(slurp(err()).find("a second start on it would not be stopped"), std::string::npos)
      << slurp(err());
}

}  // namespace
}  // namespace tolvenmark::shell
