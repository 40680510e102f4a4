/*
 * Checks that LockDataDir lets only one holder have a data dir at a time, both within one process
 * and across processes. A granted lock creates the lock file with mode 0600. Later attempts are
 * refused with an error that Is ErrDataDirLocked. The dir is freed by Release or by the holder's
 * process ending, while the lock file itself stays. Failures unrelated to contention come back as
 * other errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelpford/device/lock.h"
#include "temp_dir.h"

using namespace kelpford::device;
using kelpford::device::testing::TempDir;
namespace fs = std::filesystem;

TEST(DataDirLock, OneHolderAtATime) {
  TempDir dir;
  const std::string data = (dir.path / "data").string();
  // The data subfolder does not exist beforehand, so this success also shows that LockDataDir
  // creates it.
  auto first = LockDataDir(data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Held());
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "data" / kLockFile).c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode play no part.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = LockDataDir(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDataDirLocked()));
  EXPECT_EQ(second.error().message(),
            "the app is running with this data dir; stop it first (kelpford service stop, or Ctrl+C)");

  // Another process is refused too.
  pid_t pid = fork();
  // The child reports through its exit code: 3 means LockDataDir refused it, so the lock also
  // excludes another process and not just a second call in this one.
  if (pid == 0) _exit(LockDataDir(data) ? 0 : 3);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  first->Release();
  EXPECT_FALSE(first->Held());
  auto third = LockDataDir(data);
  ASSERT_TRUE(third);
  // The lock file stays after release.
  third->Release();
  EXPECT_TRUE(fs::exists(dir.path / "data" / kLockFile));
}

TEST(DataDirLock, GoesAwayWithTheProcess) {
  TempDir dir;
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child takes the lock and signals through the ready pipe, then blocks on the done pipe,
    // so the lock stays held while the parent tries.
    auto held = LockDataDir(dir.str());
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);  // no unlock: the process ending must release it
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The child is still blocked here, so the parent must be refused.
  EXPECT_FALSE(LockDataDir(dir.str()));
  (void)!write(done[1], "x", 1);
  waitpid(pid, nullptr, 0);
  // After waitpid the child has exited without calling Release, so this success shows the lock
  // ends with the process.
  EXPECT_TRUE(LockDataDir(dir.str()));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(DataDirLock, OtherFailuresAreReturnedAsTheyAre) {
  TempDir dir;
  const fs::path file = dir.path / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  auto r = LockDataDir(file.string());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrDataDirLocked()));
}
