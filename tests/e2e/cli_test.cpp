// The real kelpford binary at the command line: version and help output,
// the licences notice on a bootstrapped data folder, the duration variables
// and the failures a user can cause.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/run.h"
#include "kelpford/licenses/licenses.h"

namespace fs = std::filesystem;
using kf::e2e::RunKelpford;
using kf::e2e::TempFolder;

namespace {

// Opens the file read-only so the check can neither create nor change it, and returns an empty
// string when open, prepare or step fails, so a missing file never compares equal to "wal". The
// close sits outside the if because sqlite3_open_v2 can hand back a handle even when it fails, and
// closing a null handle does nothing.
std::string JournalMode(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return mode;
}

// Reads in binary mode so the bytes compare exactly with what a test wrote, with no newline
// translation.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entry point's error line: local date and time, a blank, the error.
const std::regex kErrorLine(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n$)");

}  // namespace

// The revision is either seven lowercase hex digits or the literal "(untracked)". The empty
// working folder shows --version creates no data folder.
TEST(Cli, VersionPrintsTheRevisionAndTouchesNothing) {
  TempFolder cwd;
  auto r = RunKelpford({"--version"}, cwd.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("kelpford version ([0-9a-f]{7}|\\(untracked\\))\n"))) << r.out;
  EXPECT_TRUE(fs::is_empty(cwd.path));
}

TEST(Cli, HelpListsCommandsAndVisibleFlagsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"--help"},
       {"kelpford: your app's backend, running on your device", "Usage: kelpford", "--version", "licenses",
        "Show the licenses of the open-source software in kelpford"}},
      {{"licenses", "--help"}, {"Usage: kelpford licenses", "help for licenses"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempFolder cwd;
    auto r = RunKelpford(c.args, cwd.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_empty(cwd.path));
    // Every command accepts the global flags, so every help shows them.
    for (const char* flag : {"--dir", "the backend's data folder", "--relay", "--keepAwake", "--metricsEvery", "1m0s",
                             "--backupEvery", "24h0m0s", "--publicDir"}) {
      c.shown.push_back(flag);
    }
    for (const auto& shown : c.shown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " in:\n" << r.out;
    // None of these flags may appear in any help output, including the subcommand's help.
    for (const char* hidden : {"--encryptionEnv", "--dev", "--queryTimeout", "--publicAdmin", "--sandbox",
                               "--hooksDir", "--hooksWatch", "--hooksPool", "--migrationsDir", "--automigrate",
                               "--indexFallback"}) {
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden << " in:\n" << r.out;
    }
  }
}

TEST(Cli, LicensesOpensTheDataFolderAndPrintsTheNotice) {
  TempFolder cwd;
  auto dir = cwd.path / "some" / "data";
  // Neither "some" nor "data" exists beforehand, so the command must create the nested folders
  // itself.
  auto r = RunKelpford({"--dir", dir.string(), "licenses"}, cwd.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kelpford::licenses::Notice());
  // Both databases in the data folder must be left in write-ahead-log journal mode.
  EXPECT_EQ(JournalMode(dir / "data.db"), "wal");
  EXPECT_EQ(JournalMode(dir / "auxiliary.db"), "wal");
}

TEST(Cli, TheDataFolderDefaultsToDotKelpfordInTheWorkingDirectory) {
  TempFolder cwd;
  auto r = RunKelpford({"licenses"}, cwd.path);
  EXPECT_EQ(r.status, 0) << r.err;
  // With no --dir, the folder is created at .kelpford/data under the working directory.
  EXPECT_TRUE(fs::exists(cwd.path / ".kelpford" / "data" / "data.db"));
}

TEST(Cli, UnknownCommandsAndFlagsPrintUsageAndFail) {
  // "help" counts as an unknown command here, and "licenses extra" is rejected because licenses
  // takes no arguments.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"nope"}, {"--nope"}, {"licenses", "--nope"}, {"licenses", "extra"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempFolder cwd;
    auto r = RunKelpford(args, cwd.path);
    EXPECT_EQ(r.status, 1) << r.err;  // an exit status, not a signal
    EXPECT_NE(r.err.find("Usage: kelpford"), std::string::npos) << r.err;
    // kErrorLine is anchored to the end of stderr, so the timestamped error must be the last line,
    // after the usage text.
    EXPECT_TRUE(std::regex_search(r.err, kErrorLine)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, ABadDurationInTheEnvironmentStopsBeforeAnyCommand) {
  for (const char* var : {"KELPFORD_BACKUP_INTERVAL", "KELPFORD_METRICS_INTERVAL"}) {
    SCOPED_TRACE(var);
    TempFolder cwd;
    // The third argument adds environment variables for the child process.
    auto r = RunKelpford({"licenses"}, cwd.path, {{var, "abc"}});
    // Status 2, not 1, sets a bad environment duration apart from command and flag errors, and the
    // empty folder shows it fails before a data folder is opened.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("invalid ") + var + "=\"abc\": time: invalid duration \"abc\"\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(cwd.path));
  }
}

TEST(Cli, DurationsFromTheEnvironmentBecomeTheFlagDefaults) {
  TempFolder cwd;
  auto r = RunKelpford({"--help"}, cwd.path, {{"KELPFORD_BACKUP_INTERVAL", "90m"}, {"KELPFORD_METRICS_INTERVAL", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  // 90m is printed in normalised form: 90 minutes becomes 1h30m0s.
  EXPECT_NE(r.out.find("1h30m0s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1m0s"), std::string::npos) << r.out;  // empty: the built-in default
}

TEST(Cli, ADataFolderUnderARegularFileFailsNamingIt) {
  TempFolder cwd;
  // A regular file named "file" sits where a parent folder of the data folder would have to be, so
  // creating the folder must fail.
  std::ofstream(cwd.path / "file") << "x";
  auto dir = (cwd.path / "file" / "data").string();
  auto r = RunKelpford({"--dir", dir, "licenses"}, cwd.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, kErrorLine)) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Cli, ADataFileThatIsNoDatabaseFailsAndIsLeftAlone) {
  TempFolder cwd;
  auto dir = cwd.path / "data";
  fs::create_directories(dir);
  std::string junk;
  // Builds 200 lines of plain text so data.db exists but is not a SQLite database.
  for (int i = 0; i < 200; ++i) junk += "this is not a database, line " + std::to_string(i) + "\n";
  std::ofstream(dir / "data.db", std::ios::binary) << junk;

  auto r = RunKelpford({"--dir", dir.string(), "licenses"}, cwd.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find((dir / "data.db").string()), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, kErrorLine)) << r.err;
  EXPECT_EQ(r.out, "");
  // The bytes must be unchanged, so the failed open must neither overwrite nor reinitialise the
  // file.
  EXPECT_EQ(ReadFile(dir / "data.db"), junk);
}
