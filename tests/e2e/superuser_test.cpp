// The hidden `superuser` command through the real binary: argument checks,
// unknown addresses, each subcommand's success line, the OTP record it
// writes, the last-superuser refusal, exit statuses, and plain (uncoloured)
// output when standard output is not a terminal.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/run.h"
#include "e2e/tokens.h"

namespace fs = std::filesystem;
using kf::e2e::RunKelpford;
using kf::e2e::RunResult;
using kf::e2e::TempFolder;

namespace {

using Args = std::vector<std::string>;

// Runs the query with no bound arguments and returns each row's first column as a string, with ""
// for NULL.
std::vector<std::string> Query(const fs::path& file, const std::string& sql) { return kf::e2e::QueryColumn(file, sql); }

// The entry point's error line: local date and time, a blank, the error.
std::string ErrorText(const RunResult& r) {
  // The match covers the whole of stderr: a date and time stamp, one blank, then a single line
  // ending in exactly one newline; group 1 is that line. Usage text or any second line makes the
  // match fail, so the raw stderr is returned with a prefix and shows in the failed EXPECT.
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  std::smatch m;
  if (!std::regex_match(r.err, m, line)) return "unexpected stderr: " + r.err;
  return m[1];
}

// Each Folder owns a fresh temporary working directory and points --dir at its "data" subfolder.
// Every Run of one Folder shares that data folder, so later runs see the rows earlier runs wrote.
struct Folder {
  TempFolder cwd;
  fs::path data = cwd.path / "data";
  RunResult Run(Args args) {
    // The global flag and the command name go in front of the test's arguments: {"delete", "x"}
    // becomes {"--dir", "<cwd>/data", "superuser", "delete", "x"}.
    args.insert(args.begin(), {"--dir", data.string(), "superuser"});
    return RunKelpford(args, cwd.path);
  }
};

}  // namespace

// All cases share one Folder, so the final row count shows that no failing call, not even the
// too-short password, left a superuser behind. Three arguments after create get the same "missing"
// message as one or two.
TEST(SuperuserCommand, BadArgumentsAndUnknownAddressesFailWithTheirMessage) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{"create"}, "missing email and password arguments"},
      {{"create", "a@example.com"}, "missing email and password arguments"},
      {{"create", "a@example.com", "1234567890", "extra"}, "missing email and password arguments"},
      {{"create", "not-an-email", "1234567890"}, "missing or invalid email address"},
      {{"upsert", "", "1234567890"}, "missing or invalid email address"},
      {{"upsert"}, "missing email and password arguments"},
      {{"update", "a@", "1234567890"}, "missing or invalid email address"},
      {{"update", "nobody@example.com", "1234567890"}, "superuser with email \"nobody@example.com\" doesn't exist"},
      {{"delete"}, "invalid or missing email address"},
      {{"delete", "nobody"}, "invalid or missing email address"},
      {{"otp"}, "invalid or missing email address"},
      {{"otp", "@example.com"}, "invalid or missing email address"},
      {{"otp", "nobody@example.com"}, "superuser with email \"nobody@example.com\" doesn't exist"},
      {{"create", "a@example.com", "short"},
       "failed to create new superuser account: password: Must be at least 8 character(s)."},
  };
  Folder f;
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the printed argument vector, since all cases run in one
    // loop.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = f.Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), c.error);  // no usage text before it
  }
  // Zero rows here also means the data folder and its _superusers table exist after runs that all
  // failed.
  EXPECT_EQ(Query(f.data / "data.db", "SELECT count(*) FROM _superusers"), std::vector<std::string>{"0"});
}

// An unknown address makes delete exit 0 and print its notice on stdout with empty stderr, while
// update and otp fail with status 1 for the same address.
TEST(SuperuserCommand, DeletingAnUnknownAddressIsANoticeNotAnError) {
  Folder f;
  auto r = f.Run({"delete", "nobody@example.com"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "superuser \"nobody@example.com\" is missing or already deleted\n");
  EXPECT_EQ(r.err, "");
}

TEST(SuperuserCommand, ManagesSuperusersFromCreateToDelete) {
  Folder f;
  auto db = f.data / "data.db";
  auto hash = [&] { return Query(db, "SELECT password FROM _superusers WHERE email = 'a@example.com'"); };

  struct Step {
    Args args;
    int status;
    std::string out;
    std::string error;
  } steps[] = {
      {{"create", "a@example.com", "1234567890"}, 0, "Successfully created new superuser \"a@example.com\"!\n", ""},
      {{"create", "a@example.com", "1234567890"}, 1, "",
       "failed to create new superuser account: email: Value must be unique."},
      {{"upsert", "a@example.com", "0987654321"}, 0, "Successfully saved superuser \"a@example.com\"!\n", ""},
      {{"upsert", "b@example.com", "0987654321"}, 0, "Successfully saved superuser \"b@example.com\"!\n", ""},
      {{"update", "a@example.com", "1122334455"}, 0, "Successfully changed superuser \"a@example.com\" password!\n",
       ""},
      {{"delete", "b@example.com"}, 0, "Successfully deleted superuser \"b@example.com\"!\n", ""},
      {{"delete", "a@example.com"}, 1, "",
       "failed to delete superuser \"a@example.com\": You can't delete the only existing superuser"},
      {{"otp", "a@example.com"}, 1, "", "OTP auth is not enabled for the _superusers collection"},
  };
  // Starts empty, so the first create is compared against "".
  std::string lastHash;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    auto r = f.Run(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    if (s.error.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(ErrorText(r), s.error);
    }
    // Every successful save of a@example.com stores a new password hash.
    auto h = hash();
    ASSERT_EQ(h.size(), 1u);
    if (s.status == 0 && s.args[1] == "a@example.com") {
      EXPECT_NE(h[0], lastHash);
    }
    lastHash = h[0];
  }
  EXPECT_EQ(Query(db, "SELECT email || ' ' || verified FROM _superusers"), std::vector<std::string>{"a@example.com 1"});
}

TEST(SuperuserCommand, OtpWritesARecordWithACodeOfTheCollectionsLength) {
  Folder f;
  // The superuser must exist first, since otp on an unknown address fails.
  ASSERT_EQ(f.Run({"create", "a@example.com", "1234567890"}).status, 0);
  // The UPDATE below edits the collection options straight in the SQLite file between two runs of
  // the binary, so the otp run reads the new options. RETURNING id must give one row with this id,
  // which the _otps row's collectionRef is later compared with.
  auto db = f.data / "data.db";
  // OTP sign-in on, with a 6-digit code valid for 300 s.
  ASSERT_EQ(Query(db,
                  "UPDATE _collections SET options = json_set(options, '$.otp.enabled', json('true'), "
                  "'$.mfa.enabled', json('true'), '$.otp.length', 6, '$.otp.duration', 300) "
                  "WHERE name = '_superusers' RETURNING id"),
            std::vector<std::string>{"twc_3142635823"});

  // The printed pass has 6 digits and the validity reads 300s. Both come from the length and
  // duration just written into the options.
  auto r = f.Run({"otp", "a@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("Successfully created OTP for superuser \"a@example.com\":\n\n"
                                          "├─ Id:    ([a-z0-9]{15})\n├─ Pass:  ([0-9]{6})\n└─ Valid: 300s\n\n\n")))
      << r.out;
  // No ANSI escape sequence appears, because the captured stdout is not a terminal.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
  auto suId = Query(db, "SELECT id FROM _superusers");
  ASSERT_EQ(suId.size(), 1u);
  // m[1] can only hold [a-z0-9] characters, so splicing it into the SQL text needs no quoting.
  EXPECT_EQ(Query(db, "SELECT collectionRef || ' ' || recordRef FROM _otps WHERE id = '" + m[1].str() + "'"),
            std::vector<std::string>{"twc_3142635823 " + suId[0]});
  auto stored = Query(db, "SELECT password FROM _otps WHERE id = '" + m[1].str() + "'");
  ASSERT_EQ(stored.size(), 1u);
  // The row holds a hash of the pass, not the pass itself; "$2" is the prefix that bcrypt hashes
  // carry.
  EXPECT_NE(stored[0], m[2].str());  // stored hashed
  EXPECT_TRUE(stored[0].starts_with("$2"));
}

// With arguments, ips replaces the allow list and prints each entry in order, with └─ before the
// last one.
TEST(SuperuserCommand, IpsReplacesOrClearsTheAllowList) {
  Folder f;
  auto r = f.Run({"ips", "127.0.0.1", "10.0.0.0/24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Successfully updated SuperuserIPs setting:\n├─ 127.0.0.1\n└─ 10.0.0.0/24\n");
  auto db = f.data / "data.db";
  // The list is stored as a JSON array under superuserIPs in the settings row of _params.
  EXPECT_EQ(Query(db, "SELECT json_extract(value, '$.superuserIPs') FROM _params WHERE id = 'settings'"),
            std::vector<std::string>{"[\"127.0.0.1\",\"10.0.0.0/24\"]"});

  // With no arguments, ips leaves an empty array rather than removing the key.
  r = f.Run({"ips"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Successfully cleared SuperuserIPs setting!\n");
  EXPECT_EQ(Query(db, "SELECT json_extract(value, '$.superuserIPs') FROM _params WHERE id = 'settings'"),
            std::vector<std::string>{"[]"});
}

// No --dir is passed and the working folder stays empty afterwards, so printing help creates no
// data folder.
TEST(SuperuserCommand, IsHiddenButHasHelp) {
  TempFolder cwd;
  auto root = RunKelpford({"--help"}, cwd.path);
  EXPECT_EQ(root.status, 0);
  // The root help never mentions superuser, which is what keeps the command hidden.
  EXPECT_EQ(root.out.find("superuser"), std::string::npos) << root.out;

  auto help = RunKelpford({"superuser", "--help"}, cwd.path);
  EXPECT_EQ(help.status, 0) << help.err;
  // The command's own help lists all six subcommands and its short description.
  for (const char* sub : {"create", "upsert", "update", "delete", "otp", "ips", "Manage superusers"}) {
    EXPECT_NE(help.out.find(sub), std::string::npos) << sub << " in:\n" << help.out;
  }
  auto ips = RunKelpford({"superuser", "ips", "--help"}, cwd.path);
  EXPECT_NE(ips.out.find("superuser ips 127.0.0.1 10.0.0.0/24"), std::string::npos) << ips.out;
  EXPECT_TRUE(fs::is_empty(cwd.path));
}
