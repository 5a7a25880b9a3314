#include "zb/file/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace zb::file {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

// Each test works in a directory of its own.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_file_lock_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

TEST(CompanionNames, DigestOfTheBaseNameInItsFolder) {
  struct Case {
    const char* name;
    const char* wal;
    const char* lock;
  } cases[] = {
      {"a.zb", ".0e68ab9425aeb0556849bc7309cd189da4b3c147",
       ".2faf51cb2c6bad1fdae1c5ccbc652d9181efeb11"},
      {"/x/y/../a.zb", "/x/.0e68ab9425aeb0556849bc7309cd189da4b3c147",
       "/x/.2faf51cb2c6bad1fdae1c5ccbc652d9181efeb11"},
      {"d/./a.zb", "d/.0e68ab9425aeb0556849bc7309cd189da4b3c147",
       "d/.2faf51cb2c6bad1fdae1c5ccbc652d9181efeb11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walName(c.name), c.wal) << c.name;
    EXPECT_EQ(lockName(c.name), c.lock) << c.name;
  }
}

TEST_F(LockTest, HeldOncePerProcessAndRemovedOnRelease) {
  const std::string name = lockName(dir_ + "/a.zb");
  auto l = acquireLock(name);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_EQ(readFile(name), "{\"OwnerPID\":" + std::to_string(getpid()) + "}\n");

  auto again = acquireLock(name);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "file \"" + name + "\" already locked");

  ASSERT_TRUE((*l)->Release().has_value());
  EXPECT_FALSE(fs::exists(name));
  EXPECT_TRUE((*l)->Release().has_value());  // the first result again

  auto relative = fs::relative(name);
  auto third = acquireLock(relative.string());
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ((*third)->Name(), name);
}

TEST_F(LockTest, ExistingLockFiles) {
  pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string live = std::to_string(getppid());

  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" when the lock is taken; "%s" stands for the quoted name
  } cases[] = {
      {"empty", "", ""},
      {"dead owner", "{\"OwnerPID\":" + std::to_string(dead) + "}\n", ""},
      // Left by a killed process whose id this one got again (a restarted container's first
      // process has the same id each time): this process holds no such lock, so it is stale.
      {"this process's id", "{\"OwnerPID\":" + std::to_string(getpid()) + "}\n", ""},
      {"live owner", "{\"OwnerPID\":" + live + "}\n",
       "cannot acquire lock: file %s already locked"},
      {"owner 0", "{\"OwnerPID\":0}\n",
       "cannot acquire lock: can't Lock file %s: has invalid contents"},
      {"not json", "12345", "cannot acquire lock: can't Lock file %s: has invalid contents"},
      {"fraction", "{\"OwnerPID\":1.5}",
       "cannot acquire lock: can't Lock file %s: has invalid contents"},
      {"no owner", "{}", "cannot acquire lock: can't Lock file %s: has invalid contents"},
      {"owner a text", "{\"OwnerPID\":\"1\"}",
       "cannot acquire lock: can't Lock file %s: has invalid contents"},
      // An id no process can have names an owner that is gone; other members change nothing.
      {"negative owner", "{\"OwnerPID\":-" + live + "}\n", ""},
      // Not the process group of that number either, though this process is in it.
      {"negative owner naming this group", "{\"OwnerPID\":-" + std::to_string(getpgrp()) + "}\n",
       ""},
      {"owner past any process id", "{\"OwnerPID\":8589934592}\n", ""},
      {"live owner and more", "{\"OwnerPID\":" + live + ",\"Host\":\"h\"}\n",
       "cannot acquire lock: file %s already locked"},
      {"dead owner and more", "{\"Host\":\"h\",\"OwnerPID\":" + std::to_string(dead) + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir_ + "/" + c.name + ".lock";
    writeFile(name, c.content);
    auto l = acquireLock(name);
    if (c.want.empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      EXPECT_EQ(readFile(name), "{\"OwnerPID\":" + std::to_string(getpid()) + "}\n");
      continue;
    }
    ASSERT_FALSE(l.has_value());
    std::string want = c.want;
    want.replace(want.find("%s"), 2, "\"" + name + "\"");
    EXPECT_EQ(l.error().Message(), want);
    EXPECT_EQ(readFile(name), c.content);  // another owner's file is left alone
  }
}

// Another kind of file at the lock's name is refused as invalid contents and left in place: a FIFO
// held the open for good, waiting for a writer, and a device was taken and its name removed on
// release. Each attempt runs in a child process that an alarm ends if it hangs, so that the test
// fails instead of waiting with it.
TEST_F(LockTest, LockNamesThatAreNoRegularFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir_ + "/" + c.name + ".lock";
    c.make(name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(120);
      auto l = acquireLock(name);
      std::string m = l ? "taken" : l.error().Message();
      if (l) (void)(*l)->Release();
      (void)!write(fds[1], m.data(), m.size());
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(got, "cannot acquire lock: can't Lock file \"" + name + "\": has invalid contents");
    EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
  }
}

}  // namespace
}  // namespace zb::file
