/*
 * Checks how the device state is kept as a JSON file in the data dir. LoadState treats a missing
 * file, a missing folder and {} as an empty State, and rejects any malformed text while leaving
 * the file untouched. Save creates the folder and writes pretty-printed JSON with mode 0600 to a
 * temporary file, which it then renames over the old one. The file also covers LocalURL, which
 * turns a listen address into a URL that can be opened, and IgnoreInGit, which writes a .gitignore
 * only when none exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelpford/device/gitignore.h"
#include "kelpford/device/local_url.h"
#include "kelpford/device/state.h"
#include "temp_dir.h"

using namespace kelpford::device;
using kelpford::device::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes, so the exact text, newlines included, can be compared.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Returns 0 when stat fails, because st starts zeroed.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Builds a State with every field set, including a pending pairing whose expiry carries a 250 ms
// fraction, so that fractional time encoding is exercised.
State Full() {
  State s;
  s.Relay = "wss://relay.test";
  s.App = "notes";
  s.AppURL = "https://notes.relay.test";
  s.Token = "tok";
  s.RecoveryCode = "AAAA-BBBB";
  s.Local = "http://127.0.0.1:8090";
  PendingPairing p;
  p.Relay = "wss://relay.test";
  p.ID = "p1";
  p.Code = "ABC-123";
  p.ApproveURL = "https://relay.test/approve?id=p1";
  p.Expires = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250);
  p.Token = "pending-token";
  s.Pending = p;
  return s;
}

}  // namespace

TEST(State, MissingOrEmptyFileIsAnEmptyState) {
  TempDir dir;
  auto missing = LoadState(dir.str());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, State{});

  // The folder itself need not exist for loading to succeed.
  auto none = LoadState((dir.path / "not-created-yet").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, State{});

  Put(dir.path / kStateFile, "{}");
  auto empty = LoadState(dir.str());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, State{});
}

TEST(State, SaveWritesTheFileFormatAndRoundTrips) {
  TempDir dir;
  State only;
  only.Local = "http://127.0.0.1:9000";
  ASSERT_TRUE(only.Save(dir.str()));
  // Only fields that are set get written, each key indented two spaces, and the file ends with a
  // newline.
  EXPECT_EQ(Slurp(dir.path / kStateFile), "{\n  \"local\": \"http://127.0.0.1:9000\"\n}\n");
  EXPECT_EQ(Mode(dir.path / kStateFile), 0600u);
  // A successful Save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path / "device.json.tmp"));

  State full = Full();
  ASSERT_TRUE(full.Save(dir.str()));
  const std::string text = Slurp(dir.path / kStateFile);
  // The 250 ms part appears as a .25 fraction of the second.
  EXPECT_NE(text.find("\"expires\": \"2026-01-01T00:00:00.25Z\""), std::string::npos) << text;
  // Keys keep a fixed order, with relay written before pending.
  EXPECT_LT(text.find("\"relay\""), text.find("\"pending\""));
  auto back = LoadState(dir.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // Whole seconds are written without a fraction.
  full.Pending->Expires = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  // EncodeState gives the text without writing a file, which is enough to check the expiry format.
  EXPECT_NE(EncodeState(full).find("\"expires\": \"2026-01-01T00:00:00Z\""), std::string::npos);
}

TEST(State, SaveCreatesTheFolderAndReplacesAtomically) {
  TempDir dir;
  const fs::path data = dir.path / "a" / "b";
  State s = Full();
  ASSERT_TRUE(s.Save(data.string()));
  EXPECT_TRUE(fs::is_directory(data));

  // A reader that opened the old file keeps reading the old content: the
  // new one arrives by rename, never by rewriting the file in place.
  std::ifstream old(data / kStateFile, std::ios::binary);
  // Comparing inode numbers tells a rename, which brings a new inode, apart from an in-place
  // rewrite, which keeps the old one.
  struct stat before {};
  stat((data / kStateFile).c_str(), &before);
  s.App = "renamed";
  ASSERT_TRUE(s.Save(data.string()));
  struct stat after {};
  stat((data / kStateFile).c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::string oldText((std::istreambuf_iterator<char>(old)), {});
  EXPECT_NE(oldText.find("\"app\": \"notes\""), std::string::npos);
  EXPECT_EQ(LoadState(data.string())->App, "renamed");

  // A stale temporary file with a wide mode is replaced with a private one.
  Put(data / "device.json.tmp", "junk");
  // The stale file is world-writable, yet the state file that replaces it must still end up 0600.
  fs::permissions(data / "device.json.tmp", fs::perms(0666));
  ASSERT_TRUE(s.Save(data.string()));
  EXPECT_FALSE(fs::exists(data / "device.json.tmp"));
  EXPECT_EQ(Mode(data / kStateFile), 0600u);
}

TEST(State, CorruptFilesAreErrorsAndStayUntouched) {
  // Each text fails in a different way: empty, truncated, not JSON, not an object, a field of the
  // wrong type, a pending value that is not an object, an unparsable expiry, and content after the
  // object.
  const std::vector<std::string> bad = {
      "",
      "{",
      "not json",
      "[]",
      "{\"token\": 5}",
      "{\"pending\": \"soon\"}",
      "{\"pending\": {\"expires\": \"tomorrow\"}}",
      "{\"local\": \"x\"} trailing",
  };
  for (const auto& text : bad) {
    TempDir dir;
    Put(dir.path / kStateFile, text);
    auto s = LoadState(dir.str());
    EXPECT_FALSE(s) << text;
    // A failed load leaves the file byte for byte as it was.
    EXPECT_EQ(Slurp(dir.path / kStateFile), text);
  }
}

TEST(State, UnreadableFileIsAnError) {
  // Root ignores permission bits, so the read would succeed and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  Put(dir.path / kStateFile, "{}");
  fs::permissions(dir.path / kStateFile, fs::perms::none);
  EXPECT_FALSE(LoadState(dir.str()));
}

TEST(State, SaveFailsWhereTheFolderCannotBeWritten) {
  TempDir dir;
  Put(dir.path / "file", "x");
  State s;
  s.Local = "http://127.0.0.1:1";
  // Save fails both when a regular file stands where the folder should be and when the path goes
  // below that file.
  EXPECT_FALSE(s.Save((dir.path / "file").string()));
  EXPECT_FALSE(s.Save((dir.path / "file" / "sub").string()));
}

TEST(LocalURL, FromServerAddresses) {
  struct C {
    std::string addr, url;
  };
  for (const auto& c : std::vector<C>{
           {"127.0.0.1:8090", "http://127.0.0.1:8090"},
           {"0.0.0.0:9000", "http://127.0.0.1:9000"},
           {":8090", "http://127.0.0.1:8090"},
           {"[::]:9000", "http://127.0.0.1:9000"},
           {"[::1]:9000", "http://[::1]:9000"},
           {"[fe80::1]:80", "http://[fe80::1]:80"},
           {"localhost:3000", "http://localhost:3000"},
           {"192.168.1.5:443", "http://192.168.1.5:443"},
           {"localhost", ""},
           {"", ""},
           {"::1:9000", ""},
       }) {
    EXPECT_EQ(LocalURL(c.addr), c.url) << c.addr;
  }
}

TEST(Gitignore, WrittenOnlyWhenMissing) {
  TempDir dir;
  ASSERT_TRUE(IgnoreInGit(dir.str()));
  EXPECT_EQ(Slurp(dir.path / ".gitignore"), kGitignoreContent);
  // Pins the exact length of the content, so any edit to it shows up here.
  EXPECT_EQ(kGitignoreContent.size(), 88u);
  EXPECT_EQ(Mode(dir.path / ".gitignore"), 0644u);

  Put(dir.path / ".gitignore", "mine\n");
  ASSERT_TRUE(IgnoreInGit(dir.str()));
  // An existing .gitignore is kept as it is, even when its content is unrelated.
  EXPECT_EQ(Slurp(dir.path / ".gitignore"), "mine\n");

  // Without the folder, IgnoreInGit fails rather than creating it.
  EXPECT_FALSE(IgnoreInGit((dir.path / "missing" / "deeper").string()));
}
