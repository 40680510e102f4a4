/*
 * Runs the sendmail transport against a shell script placed first on PATH, which writes its
 * arguments and standard input to files for the assertions to read. Each test is skipped when an
 * executable sendmail exists in /usr/sbin or /usr/bin, since the transport would find that one
 * first. The failure cases cover a PATH with no program, a nonzero exit status, and a program that
 * exits without reading its large input.
 */
#include "tw/tools/mailer/sendmail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tw::mailer {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Folder {
  // The process id keeps concurrent test runs in separate folders. Removal takes an error_code so
  // the destructor never throws.
  fs::path path = fs::temp_directory_path() / ("tw-sendmail-" + std::to_string(getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A stand-in for sendmail that stores its arguments and its input.
fs::path FakeSendmail(const fs::path& dir, int status = 0) {
  auto script = dir / "sendmail";
  // The script echoes its arguments into "args", copies stdin into "input" with cat, and exits
  // with the given status. The paths are single-quoted for the shell.
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << (dir / "args").string() << "'\n/bin/cat > '"
                        << (dir / "input").string() << "'\nexit " << status << "\n";
  // Without owner execute permission the script could not be run from PATH.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

bool SystemSendmail() { return access("/usr/sbin/sendmail", X_OK) == 0 || access("/usr/bin/sendmail", X_OK) == 0; }

class PathGuard {
 public:
  // PathGuard saves PATH (an empty string when unset) and restores it in the destructor, so later
  // tests run with the original search path.
  explicit PathGuard(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Sendmail, DeliversThroughTheProgramOnThePath) {
  if (SystemSendmail()) GTEST_SKIP() << "a system sendmail would be found first";
  Folder f;
  FakeSendmail(f.path);
  PathGuard path(f.path.string());
  Message m;
  m.from = {"S", "s@example.com"};
  m.to = {{"", "a@example.com"}};
  m.subject = "Hello";
  m.html = "<p>hi</p>";
  Sendmail mailer;
  ASSERT_TRUE(mailer.Send(m));
  // echo joins the arguments with spaces and adds a newline, so the two flags arrive as "-i -t\n".
  EXPECT_EQ(Slurp(f.path / "args"), "-i -t\n");
  std::string input = Slurp(f.path / "input");
  EXPECT_TRUE(input.starts_with("Content-Type: text/html; charset=UTF-8\r\nFrom: S <s@example.com>\r\n")) << input;
  EXPECT_TRUE(input.ends_with("\r\n\r\n<p>hi</p>"));
}

TEST(Sendmail, Failures) {
  if (SystemSendmail()) GTEST_SKIP() << "a system sendmail would be found first";
  Folder f;
  {
    PathGuard path((f.path / "nothing-here").string());
    Sendmail mailer;
    Message m;
    auto r = mailer.Send(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to locate a sendmail executable path");
  }
  auto script = FakeSendmail(f.path, 3);
  // A 1 MiB input (1 << 20 bytes) is fully read by cat before the script exits with status 3, so
  // the failure comes only from the exit status.
  auto r = RunWithInput(script.string(), {"-i", "-t"}, std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exited with status 3"), std::string::npos) << r.error().message();
  // A program that exits without reading its input is a failure, not a
  // signal that ends this process.
  std::ofstream(f.path / "quitter") << "#!/bin/sh\nexit 1\n";
  fs::permissions(f.path / "quitter", fs::perms::owner_all);
  // 4 << 20 is 4 MiB that the quitter never reads; the write fails once the script has exited, and
  // the call must return an error.
  EXPECT_FALSE(RunWithInput((f.path / "quitter").string(), {}, std::string(4 << 20, 'y')));
}

}  // namespace
}  // namespace tw::mailer
