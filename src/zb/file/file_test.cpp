#include "zb/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/buffer_pool.h"
#include "strata/errors.h"
#include "strata/ilseq.h"
#include "strata/mem_filer.h"
#include "strata/testing.h"

namespace zb::file {
namespace {

namespace fs = std::filesystem;
namespace vl = ::zb::value;
using common::Bytes;

std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes handle(file& f, int64_t h) {
  common::Buffer buf;
  auto b = f.allocator().Get(buf, h);
  EXPECT_TRUE(b.has_value());
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// Each test works in a directory of its own.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zb_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
    db_ = dir_ + "/a.zb";
    wal_ = dir_ + "/.0e68ab9425aeb0556849bc7309cd189da4b3c147";
    lock_ = dir_ + "/.2faf51cb2c6bad1fdae1c5ccbc652d9181efeb11";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<file> open(bool canCreate = false) {
    Options o;
    o.CanCreate = canCreate;
    auto f = openFileBackend(db_, std::move(o));
    EXPECT_TRUE(f.has_value()) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }

  // The directory emptied, with a new database in it.
  void newDatabase() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    ASSERT_TRUE(open(true)->Close().has_value());
  }

  // Up to n transactions that each add a row, until one fails, and the file closed: the commits
  // tried (a transaction refused at its begin writes nothing and tries none) and those that
  // returned success.
  struct commitRun {
    int tried = 0, committed = 0;
    bool failed = false;
  };
  static commitRun commitRows(std::unique_ptr<file> f, int n) {
    commitRun run;
    for (int i = 0; i < n && !run.failed; i++) {
      if (!f->BeginTransaction()) {
        run.failed = true;
        break;
      }
      (void)f->ID();
      Values row{Value::Int64(i), Value(), Value::Blob(Bytes(300 + size_t(i), uint8_t(i)))};
      (void)f->Create(row);
      run.tried++;
      if (f->Commit()) {
        run.committed++;
      } else {
        run.failed = true;
      }
    }
    (void)f->Close();
    return run;
  }

  // The id a new open of the database gives the next row, after a clean check; it rolls back.
  void nextID(int64_t* next) {
    auto g = open();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->Verify().has_value());
    ASSERT_TRUE(g->BeginTransaction().has_value());
    *next = g->ID().value();
    ASSERT_TRUE(g->Rollback().has_value());
    ASSERT_TRUE(g->Close().has_value());
  }

  std::string dir_, db_, wal_, lock_;
};

TEST_F(FileTest, NewDatabaseLayout) {
  auto f = open(true);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Acid());
  EXPECT_EQ(f->Name(), db_);
  const std::string bytes = readFile(db_);
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 16), std::string("\x60\xDB\x7A\x62", 4) + std::string(12, '\0'));
  EXPECT_EQ(f->Read(1, nullptr).value().size(), 0u);
  EXPECT_EQ(handle(*f, 2), Bytes(8, 0));
  EXPECT_TRUE(fs::exists(wal_));
  EXPECT_EQ(readFile(lock_), "{\"OwnerPID\":" + std::to_string(getpid()) + "}\n");

  ASSERT_TRUE(f->BeginTransaction().has_value());
  EXPECT_EQ(f->ID().value(), 1);
  ASSERT_TRUE(f->Commit().has_value());
  EXPECT_EQ(handle(*f, 2), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(fs::exists(lock_));
  EXPECT_TRUE(fs::exists(wal_));  // kept unless RemoveEmptyWAL

  f = open();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  EXPECT_EQ(f->ID().value(), 2);
  ASSERT_TRUE(f->ResetID().has_value());
  EXPECT_EQ(f->ID().value(), 1);
  ASSERT_TRUE(f->Commit().has_value());
}

TEST_F(FileTest, RefusedOpensLeaveNoCompanions) {
  struct Case {
    const char* name;
    std::string content;  // written as the database file; "-" for no file
    std::string want;
  } cases[] = {
      {"missing", "-", ""},
      {"unknown format", "XXXX" + std::string(60, '\0'), "(file-002) unknown file format"},
      // Each of the four magic bytes counts, the first as much as the last.
      {"first magic byte", std::string("\x61\xDB\x7A\x62", 4) + std::string(60, '\0'),
       "(file-002) unknown file format"},
      {"last magic byte", std::string("\x60\xDB\x7A\x63", 4) + std::string(60, '\0'),
       "(file-002) unknown file format"},
      {"short header", "\x60\xDB", "(file-002) unknown file format"},
      // Shorter than a header, the file is still told by the bytes it has.
      {"short unknown format", "XXXX", "(file-002) unknown file format"},
      {"one byte", "X", "(file-002) unknown file format"},
      {"magic alone", std::string("\x60\xDB\x7A\x62", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db_);
    if (c.content != "-") std::ofstream(db_, std::ios::binary) << c.content;
    auto f = openFileBackend(db_, Options{});
    ASSERT_FALSE(f.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(f.error().Message(), c.want);
    }
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_FALSE(fs::exists(wal_));
  }
}

// A database or log name that is a loop of symbolic links fails the open with the loop's error,
// not with the "File exists" of an attempt to create it, and leaves no companion behind.
TEST_F(FileTest, NamesThatAreSymbolicLinkLoops) {
  struct Case {
    const char* name;
    std::string loop;  // the name made a loop
  } cases[] = {{"database", db_}, {"log", wal_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newDatabase();
    fs::remove(c.loop);
    fs::create_symlink(c.loop + ".b", c.loop);
    fs::create_symlink(c.loop, c.loop + ".b");
    Options o;
    o.CanCreate = true;
    auto f = openFileBackend(db_, std::move(o));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), "open " + c.loop + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(fs::is_symlink(c.loop));
  }
}

// Another kind of file at the log's name fails the open and stays as it was: a FIFO took a
// commit's pages until its buffer filled and then held the writer for good, a device took them
// and kept nothing.
TEST_F(FileTest, LogNamesThatAreNoRegularFile) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(wal_.c_str(), 0600), 0); }},
      {"device", [&] { fs::create_symlink("/dev/null", wal_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newDatabase();
    fs::remove(wal_);
    c.make();
    auto f = openFileBackend(db_, Options{});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), wal_ + ": not a regular file");
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_TRUE(fs::exists(fs::symlink_status(wal_)));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(wal_)));
  }
}

// A log that holds content is committed work waiting for its replay: an open that fails, before
// or after reading it, leaves it as it was.
TEST_F(FileTest, RefusedOpenKeepsALogWithContent) {
  std::ofstream(db_, std::ios::binary) << "XXXX" + std::string(60, '\0');
  const std::string pending(100, '\x5A');
  std::ofstream(wal_, std::ios::binary) << pending;
  auto f = openFileBackend(db_, Options{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "(file-002) unknown file format");
  EXPECT_FALSE(fs::exists(lock_));
  ASSERT_TRUE(fs::exists(wal_));
  EXPECT_EQ(readFile(wal_), pending);
}

TEST_F(FileTest, SecondOpenInTheProcessIsRefused) {
  auto f = open(true);
  ASSERT_TRUE(f);
  auto again = openFileBackend(db_, Options{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "file \"" + lock_ + "\" already locked");
  EXPECT_TRUE(fs::exists(lock_));  // still held by the first
}

TEST_F(FileTest, DamagedRowIDCounter) {
  struct Case {
    Bytes stored;
    std::string want;
  } cases[] = {
      {Bytes{1, 2, 3}, "(file-003) corrupted DB: id |01 02 03|"},
      // One byte too many is as damaged as too few.
      {Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0x2A},
       "(file-003) corrupted DB: id |00 00 00 00 00 00 00 01 2a|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    newDatabase();
    auto f = open();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->BeginTransaction().has_value());
    ASSERT_TRUE(f->allocator().Realloc(2, c.stored).has_value());
    ASSERT_TRUE(f->Commit().has_value());
    ASSERT_TRUE(f->Close().has_value());
    auto bad = openFileBackend(db_, Options{});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_FALSE(fs::exists(wal_));  // an empty log goes with the failed open
  }
}

// A counter at the largest row id has no next id to give: ID fails and gives none, the counter
// and handle 2 unchanged.
TEST_F(FileTest, RowIDCounterAtItsLimit) {
  auto f = open(true);
  ASSERT_TRUE(f);
  const Bytes top{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(f->BeginTransaction().has_value());
  ASSERT_TRUE(f->allocator().Realloc(2, top).has_value());
  ASSERT_TRUE(f->Commit().has_value());
  ASSERT_TRUE(f->Close().has_value());
  f = open();
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  for (int i = 0; i < 2; i++) {
    auto id = f->ID();
    ASSERT_FALSE(id.has_value()) << *id;
    EXPECT_EQ(id.error().Message(), "row id counter exhausted at 9223372036854775807");
  }
  EXPECT_EQ(handle(*f, 2), top);
  ASSERT_TRUE(f->ResetID().has_value());
  EXPECT_EQ(f->ID().value(), 1);
  ASSERT_TRUE(f->Commit().has_value());
}

TEST_F(FileTest, CommittedRowsSurviveReopenRolledBackOnesDoNot) {
  auto f = open(true);
  ASSERT_TRUE(f);
  const int64_t empty = f->Verify().value();
  std::vector<col> cols(1);
  cols[0].index = 0;
  cols[0].typ = vl::qBlob;
  Bytes blob(200000);
  for (size_t i = 0; i < blob.size(); i++) blob[i] = uint8_t(i % 253);

  Values outside{Value::Int64(1)};
  EXPECT_FALSE(f->Create(outside).has_value());  // no transaction open

  ASSERT_TRUE(f->BeginTransaction().has_value());
  Values row{Value::Int64(1), Value(), Value::Blob(blob)};
  const int64_t h = f->Create(row).value();
  ASSERT_TRUE(f->BeginTransaction().has_value());
  Values dropped{Value::String("gone")};
  ASSERT_TRUE(f->Create(dropped).has_value());
  ASSERT_TRUE(f->Rollback().has_value());
  ASSERT_TRUE(f->Commit().has_value());
  const int64_t withRow = f->Verify().value();
  ASSERT_TRUE(f->Close().has_value());

  f = open();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Verify().value(), withRow);
  auto back = f->Read(h, &cols);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(vl::expand1((*back)[2])->AsBlob(), blob);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  ASSERT_TRUE(f->Delete(h, cols).has_value());
  ASSERT_TRUE(f->Commit().has_value());
  EXPECT_EQ(f->Verify().value(), empty);
}

// A writer killed at any moment leaves a file that the next open takes over (the dead owner's lock
// replaced, the log replayed) and that holds every transaction the writer saw committed, and at
// most the one in flight besides.
TEST_F(FileTest, KilledWriterLeavesAPrefixOfItsCommits) {
  int64_t counter = 0;  // the record every transaction updates
  {
    auto f = open(true);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->BeginTransaction().has_value());
    Values first{Value::Int64(0)};
    counter = f->Create(first).value();
    ASSERT_TRUE(f->Commit().has_value());
    ASSERT_TRUE(f->Close().has_value());
  }
  auto stored = [&](file& f) {
    auto v = f.Read(counter, nullptr);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v && !v->empty() ? (*v)[0].AsInt() : int64_t{-1};
  };

  std::mt19937 rng(45);
  int64_t reported = 0;  // the last number the writers said was committed
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: each transaction adds a record and moves the counter on; once Commit
      // returns, the new number goes to the parent.
      close(fds[0]);
      auto f = openFileBackend(db_, Options{});
      if (!f) _exit(2);
      auto v = (*f)->Read(counter, nullptr);
      if (!v || v->empty()) _exit(3);
      int64_t n = (*v)[0].AsInt();
      Bytes pad(3000, uint8_t(round));
      for (;;) {
        n++;
        if (!(*f)->BeginTransaction()) _exit(4);
        Values row{Value::Int64(n), Value::Blob(pad)};
        Values next{Value::Int64(n)};
        if (!(*f)->Create(row) || !(*f)->Update(counter, next) || !(*f)->Commit()) _exit(5);
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(6);
      }
    }
    close(fds[1]);
    // Kill after a random number of reported commits, a random while later.
    const int wait = int(rng() % 4);
    for (int i = 0; i < wait; i++) {
      int64_t n = 0;
      ASSERT_EQ(read(fds[0], &n, sizeof n), ssize_t(sizeof n)) << "the writer ended early";
      EXPECT_EQ(n, reported + 1);
      reported = n;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
    // Numbers written before the kill but not yet read were committed too.
    for (int64_t n = 0; read(fds[0], &n, sizeof n) == ssize_t(sizeof n);) reported = n;
    close(fds[0]);

    auto f = open();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Verify().has_value());
    const int64_t have = stored(*f);
    EXPECT_GE(have, reported);
    EXPECT_LE(have, reported + 1);
    reported = have;  // the next writer goes on from what the file holds
    ASSERT_TRUE(f->Close().has_value());
  }
  EXPECT_GT(reported, 50);  // the writers did commit, and were killed between commits too
}

TEST_F(FileTest, RemoveEmptyWALAtClose) {
  Options o;
  o.CanCreate = true;
  o.RemoveEmptyWAL = true;
  auto f = openFileBackend(db_, std::move(o));
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Close().has_value());
  EXPECT_FALSE(fs::exists(wal_));
  EXPECT_FALSE(fs::exists(lock_));

  // A log kept at its headroom is not empty: it stays, at the size it held.
  Options h;
  h.RemoveEmptyWAL = true;
  h.Headroom = 4096;
  f = openFileBackend(db_, std::move(h));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_TRUE((*f)->BeginTransaction().has_value());
  ASSERT_TRUE((*f)->ID().has_value());
  ASSERT_TRUE((*f)->Commit().has_value());
  const auto held = fs::file_size(wal_);
  EXPECT_GE(held, 4096u);
  ASSERT_TRUE((*f)->Close().has_value());
  ASSERT_TRUE(fs::exists(wal_));
  EXPECT_EQ(fs::file_size(wal_), held);
}

// Close ends no transaction: levels still open are lost, as at the end of the process, and the
// close itself succeeds; the file reopens with what was committed.
TEST_F(FileTest, CloseWithOpenLevelsDropsThem) {
  auto f = open(true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  Values kept{Value::String("kept")};
  const int64_t committed = f->Create(kept).value();
  ASSERT_TRUE(f->Commit().has_value());
  const int64_t atoms = f->Verify().value();
  ASSERT_TRUE(f->BeginTransaction().has_value());
  EXPECT_EQ(f->ID().value(), 1);
  Values outer{Value::String("outer")};
  const int64_t lost = f->Create(outer).value();
  ASSERT_TRUE(f->BeginTransaction().has_value());
  Values inner{Value::String("inner")};
  ASSERT_TRUE(f->Create(inner).has_value());
  auto closed = f->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_FALSE(fs::exists(lock_));

  f = open();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Read(committed, nullptr).value()[0].AsString(), "kept");
  EXPECT_FALSE(f->Read(lost, nullptr).has_value());
  EXPECT_EQ(f->Verify().value(), atoms);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  EXPECT_EQ(f->ID().value(), 1);
  ASSERT_TRUE(f->Commit().has_value());
  EXPECT_TRUE(f->Close().has_value());
}

// The count of allocated atoms: a new database holds its two fixed records, and a record freed
// gives its atoms back.
TEST_F(FileTest, VerifyCountsTheAllocatedAtoms) {
  auto f = open(true);
  ASSERT_TRUE(f);
  const int64_t fresh = f->Verify().value();
  strata::AllocStats st;
  auto bitmap = strata::NewMemFiler();
  ASSERT_TRUE(f->allocator().Verify(*bitmap, nullptr, &st).has_value());
  EXPECT_EQ(fresh, st.AllocAtoms);
  EXPECT_EQ(fresh, 2);
  ASSERT_TRUE(f->BeginTransaction().has_value());
  Values rec{Value::String(std::string(100, 'x'))};
  const int64_t h = f->Create(rec).value();
  EXPECT_GT(f->Verify().value(), fresh);
  ASSERT_TRUE(f->Delete(h, {}).has_value());
  EXPECT_EQ(f->Verify().value(), fresh);
  ASSERT_TRUE(f->Commit().has_value());
}

using faultyFile = strata::testing::FaultyFile;

// For every k, the k-th change of the database file fails during a run of 20 transactions. The
// file's writes come after the log is forced, so the failing commit is durable: a reopen replays
// it and shows every transaction up to and including it, and the allocator checks clean.
TEST_F(FileTest, FailedDatabaseWritesKeepCommittedTransactions) {
  constexpr int kTxs = 20;
  int failures = 0;
  for (int k = 1;; k++) {
    SCOPED_TRACE(k);
    ASSERT_NO_FATAL_FAILURE(newDatabase());

    auto os = strata::OpenOSFile(db_, O_RDWR, 0666);
    ASSERT_TRUE(os.has_value());
    auto faulty = std::make_unique<faultyFile>(std::move(*os), k);
    Options o;
    o.OSFile = std::move(faulty);
    auto f = openFileBackend(db_, std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    const commitRun run = commitRows(std::move(*f), kTxs);

    int64_t next = 0;
    ASSERT_NO_FATAL_FAILURE(nextID(&next));
    EXPECT_EQ(next, run.tried + 1);
    if (!run.failed) break;
    failures++;
  }
  EXPECT_GE(failures, kTxs);  // the faults reached at least as many commits as the run makes
}

}  // namespace
}  // namespace zb::file

namespace zb::file {
namespace {

// For every k, the k-th write, truncation or sync of the log fails. A failure before the log is
// forced loses the failing transaction, one after keeps it; every earlier one survives.
TEST_F(FileTest, FailedLogWritesKeepAPrefix) {
  constexpr int kTxs = 20;
  int lost = 0, kept = 0;
  for (int k = 1;; k++) {
    SCOPED_TRACE(k);
    ASSERT_NO_FATAL_FAILURE(newDatabase());

    Options o;
    o.TEST_wrapLog = [k](std::unique_ptr<strata::OSFile> log) -> std::unique_ptr<strata::OSFile> {
      return std::make_unique<faultyFile>(std::move(log), k);
    };
    auto f = openFileBackend(db_, std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    const commitRun run = commitRows(std::move(*f), kTxs);

    int64_t next = 0;
    ASSERT_NO_FATAL_FAILURE(nextID(&next));
    if (!run.failed) break;
    EXPECT_TRUE(next == run.committed + 1 || next == run.committed + 2)
        << next << " " << run.committed;
    (next == run.committed + 1 ? lost : kept)++;
  }
  EXPECT_GT(lost, 0);
  EXPECT_GT(kept, 0);
}

// A level that reset the counter (its last table dropped) and whose commit fails is undone with
// it: the rows are back, and the counter does not give out their ids again.
TEST_F(FileTest, AFailedCommitOfAResetKeepsTheRowIDs) {
  int failedCommits = 0;
  for (int k = 1; k < 200; k++) {
    SCOPED_TRACE(k);
    ASSERT_NO_FATAL_FAILURE(newDatabase());
    Options o;
    o.TEST_wrapLog = [k](std::unique_ptr<strata::OSFile> log) -> std::unique_ptr<strata::OSFile> {
      return std::make_unique<faultyFile>(std::move(log), k);
    };
    auto opened = openFileBackend(db_, std::move(o));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    auto f = std::move(*opened);
    ASSERT_TRUE(f->BeginTransaction().has_value());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(f->ID().has_value());
    if (!f->Commit()) continue;  // the fault came before the reset
    ASSERT_TRUE(f->BeginTransaction().has_value());
    Values rec{Value::Int64(7)};
    ASSERT_TRUE(f->Create(rec).has_value());
    ASSERT_TRUE(f->ResetID().has_value());
    if (f->Commit()) break;  // the fault is past both commits: every case was met
    // A commit that failed after its log was forced asks for a reopen, which reads the counter
    // from the file; one that failed before leaves the back end usable.
    if (!f->BeginTransaction()) continue;
    failedCommits++;
    EXPECT_EQ(f->ID().value(), 4);
    (void)f->Rollback();
  }
  EXPECT_GT(failedCommits, 0);
}

// The open that creates a database writes the header and then commits twice (the allocator's
// table, then the two fixed records). Cut short at any change of either file, by an error or by
// the end of its process, it leaves a file that the next creating open takes as a new database.
TEST_F(FileTest, ACreatingOpenCutShortAnywhereLeavesANewDatabase) {
  for (bool exit : {false, true}) {
    int k = 1;
    for (;; k++) {
      SCOPED_TRACE(testing::Message() << (exit ? "ended" : "failed") << " at change " << k);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      // The creating open, with its k-th change cut; true when it got that far.
      auto cutOpen = [&]() -> bool {
        // Every change of the database file and its log, counted together.
        strata::testing::FaultCounter c{exit ? 0 : k, exit ? k : 0};
        auto f0 = strata::OpenOSFile(db_, O_RDWR | O_CREAT | O_EXCL, 0666);
        EXPECT_TRUE(f0.has_value());
        if (!f0) return false;
        Options o;
        o.CanCreate = true;
        o.OSFile = std::make_unique<faultyFile>(std::move(*f0), &c);
        o.TEST_wrapLog = [&c](std::unique_ptr<strata::OSFile> log) {
          return std::unique_ptr<strata::OSFile>(std::make_unique<faultyFile>(std::move(log), &c));
        };
        auto f = openFileBackend(db_, std::move(o));
        if (f) (void)(*f)->Close();
        return c.calls >= k;
      };
      bool cut = false;
      if (!exit) {
        cut = cutOpen();
      } else {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(cutOpen() ? 2 : 1);  // a cut ends it with status 0 before this
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 2);
        cut = WEXITSTATUS(status) == 0;
      }
      if (!cut) break;

      auto f = open(true);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Read(1, nullptr).value().size(), 0u);
      EXPECT_EQ(handle(*f, 2), Bytes(8, 0));
      EXPECT_TRUE(f->Verify().has_value());
      ASSERT_TRUE(f->BeginTransaction().has_value());
      EXPECT_EQ(f->ID().value(), 1);
      ASSERT_TRUE(f->Commit().has_value());
      ASSERT_TRUE(f->Close().has_value());
      ASSERT_LT(k, 100) << "the creating open never ends";
    }
    EXPECT_GT(k, 10);  // both commits were cut, at their log's changes and the file's
  }
}

}  // namespace
}  // namespace zb::file

namespace zb::file {
namespace {

// A creating open and the transactions after it, with the database file and its log on a disk
// that a power cut may leave with any part of what was not yet synced, in any order
// (common/power_cut.h). A cut before every change of either file, several times over, leaves
// files that the next creating open takes over: a new database when the cut came before the
// creation's commit, else every transaction that had returned and maybe the one in flight, with
// the row id counter to match and a clean check.
//
// While the log holds pages not yet synced, a ruin of them may be refused as a damaged log: the
// packets carry nothing that tells it from damage.
TEST_F(FileTest, APowerCutAnywhereKeepsTheCommittedTransactions) {
  const uint64_t seed = common::testing::PowerCutSeed(11);
  const int rounds = common::testing::PowerCutRounds(4);
  std::mt19937_64 rng(seed);
  common::testing::PowerCutLog disk;
  int dbId = -1, logId = -1;
  // Commit 0 is the creating open, commit i > 0 adds row i; commit i made changes
  // [starts[i], ends[i]).
  std::vector<size_t> starts, ends;
  std::vector<int64_t> rows(1, 0);  // rows[i]: the handle of row i
  {
    auto f0 = strata::OpenOSFile(db_, O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_TRUE(f0.has_value());
    auto dbFile = std::make_unique<strata::testing::PowerCutFile>(std::move(*f0), &disk);
    dbId = dbFile->Id();
    Options o;
    o.CanCreate = true;
    o.OSFile = std::move(dbFile);
    o.TEST_wrapLog = [&](std::unique_ptr<strata::OSFile> log) {
      auto w = std::make_unique<strata::testing::PowerCutFile>(std::move(log), &disk);
      logId = w->Id();
      return std::unique_ptr<strata::OSFile>(std::move(w));
    };
    starts.push_back(0);
    auto f = openFileBackend(db_, std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    ends.push_back(disk.Changes());
    for (int64_t i = 1; i <= 4; i++) {
      ASSERT_TRUE((*f)->BeginTransaction().has_value());
      ASSERT_EQ((*f)->ID().value(), i);
      Bytes blob(size_t(2500 * i));
      for (auto& b : blob) b = uint8_t(rng());  // does not compress: the rows span pages
      Values row{Value::Int64(i), Value::Blob(blob)};
      rows.push_back((*f)->Create(row).value());
      starts.push_back(disk.Changes());
      ASSERT_TRUE((*f)->Commit().has_value());
      ends.push_back(disk.Changes());
    }
    ASSERT_TRUE((*f)->Close().has_value());
  }
  ASSERT_GE(logId, 0);

  // The transactions the database holds, -1 when it is not a prefix of them.
  auto holds = [&](file& f) -> int64_t {
    if (!f.Verify()) return -1;
    if (!f.BeginTransaction()) return -1;
    auto next = f.ID();
    if (!f.Rollback() || !next) return -1;
    const int64_t n = *next - 1;
    if (n < 0 || n >= int64_t(rows.size())) return -1;
    for (int64_t i = 1; i < int64_t(rows.size()); i++) {
      auto v = f.Read(rows[size_t(i)], nullptr);
      const bool there = v.has_value() && !v->empty() && (*v)[0].AsInt() == i;
      if (there != (i <= n)) return -1;
    }
    return n;
  };

  int cuts = 0, refused = 0;
  for (size_t at = 0; at <= disk.Changes(); at++) {
    size_t returned = 0;  // commits that had returned
    while (returned < ends.size() && ends[returned] <= at) returned++;
    const bool inFlight = returned < starts.size() && starts[returned] < at;
    const int64_t least = returned > 0 ? int64_t(returned) - 1 : 0;
    const int64_t most = inFlight ? std::max<int64_t>(int64_t(returned), 0) : least;
    for (int round = 0; round < rounds; round++) {
      const uint64_t grain = round % 2 == 0 ? 512 : 4096;
      SCOPED_TRACE(testing::Message()
                   << "cut before change " << at << " of " << disk.Changes() << ", round " << round
                   << ", grain " << grain << ", seed " << seed);
      auto files = disk.Cut(at, rng, grain);
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      for (auto [id, name] : {std::pair(dbId, db_), std::pair(logId, wal_)}) {
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(files[size_t(id)].data()),
                  std::streamsize(files[size_t(id)].size()));
      }
      // The files' syncs go to a log of their own, and not to the disk, which would be slow.
      common::testing::PowerCutLog after;
      Options o;
      o.OSFile = std::make_unique<strata::testing::PowerCutFile>(
          strata::OpenOSFile(db_, O_RDWR, 0666).value(), &after);
      o.TEST_wrapLog = [&after](std::unique_ptr<strata::OSFile> log) {
        return std::unique_ptr<strata::OSFile>(
            std::make_unique<strata::testing::PowerCutFile>(std::move(log), &after));
      };
      auto opened = openFileBackend(db_, std::move(o));
      cuts++;
      const bool logUnsynced = disk.WrittenSinceSync(logId, at);
      if (!opened && logUnsynced &&
          (opened.error().Is(strata::ErrInvalidWAL) ||
           opened.error().Is(strata::ErrDecodeScalars))) {
        refused++;
        continue;
      }
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      std::unique_ptr<file> f = std::move(*opened);
      const int64_t n = holds(*f);
      EXPECT_TRUE(n >= least && n <= most) << "holds " << n << ", want " << least << ".." << most;
      ASSERT_TRUE(f->Close().has_value());
    }
  }
  std::printf("%d cuts: %d refused as damage\n", cuts, refused);
  EXPECT_GT(cuts, 100);
}

}  // namespace
}  // namespace zb::file
