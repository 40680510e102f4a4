#include "tw/tidewell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path TempDir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kf-tidewell-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

struct TempFolder {
  fs::path path = TempDir();
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A wrapper whose data folder lies in a fresh temporary folder.
struct Wrapper {
  TempFolder tmp;
  fs::path dataDir = tmp.path / "data";
  std::unique_ptr<tw::Tidewell> app;

  explicit Wrapper(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/prog");
    app = std::make_unique<tw::Tidewell>(std::move(args), tw::TidewellConfig{.DefaultDataDir = dataDir.string()});
  }
  tw::Tidewell* operator->() { return app.get(); }
};

bool SigintBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1;
}

}  // namespace

TEST(Tidewell, EarlyParseSetsTheAppFromTheRootFlagsIgnoringOthers) {
  TempFolder tmp;
  auto dir = (tmp.path / "elsewhere").string();
  tw::Tidewell app({"/x/prog", "serve", "--unknown", "v", "--dir", "first", "--dir", dir, "--dev", "--queryTimeout",
                    "5", "--encryptionEnv=KEY"});
  EXPECT_EQ(app.RootCmd().get_name(), "prog");
  EXPECT_EQ(app.DataDir(), dir);
  EXPECT_TRUE(app.IsDev());
  EXPECT_EQ(app.QueryTimeout(), 5s);
  EXPECT_EQ(app.EncryptionEnv(), "KEY");
  EXPECT_FALSE(fs::exists(dir));  // nothing is opened before Execute
}

TEST(Tidewell, FindCommandAndTheBootstrapSkipRule) {
  Wrapper w({});
  auto& root = w->RootCmd();
  w->AddCommand(root, "serve", "")->add_option("--http");
  auto* backup = w->AddCommand(root, "backup", "");
  w->AddCommand(*backup, "list", "");
  w->AddCommand(root, "verbose", "")->add_flag("-v,--verbose");

  struct Case {
    std::vector<std::string> args;
    bool bootstrapped;
    const char* found;  // nullptr: no command matches
    bool skip;
  } cases[] = {
      {{}, false, "prog", false},
      {{"serve"}, false, "serve", false},
      {{"serve"}, true, "serve", true},
      {{"nope"}, false, nullptr, true},
      {{"--dir", "x", "nope"}, false, nullptr, true},
      {{"--dir", "serve"}, false, "prog", false},  // "serve" is the value of --dir
      {{"--dir=x", "serve"}, false, "serve", false},
      {{"--dev", "serve"}, false, "serve", false},
      {{"serve", "--http", "list", "x.com"}, false, "serve", false},
      {{"backup", "list", "extra"}, false, "list", false},
      {{"backup", "nope"}, false, "backup", false},
      {{"--", "nope"}, false, "prog", false},
      {{"serve", "--help"}, false, "serve", true},
      {{"serve", "-h"}, false, "serve", true},
      {{"--version"}, false, "prog", true},
      {{"-v"}, false, "prog", true},
      {{"verbose", "-v"}, false, "verbose", false},
      {{"verbose", "--version"}, false, "verbose", true},
      {{"serve", "--help=x"}, false, "serve", false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto* found = tw::FindCommand(root, c.args);
    if (c.found) {
      ASSERT_NE(found, nullptr) << label;
      EXPECT_EQ(found->get_name(), c.found) << label;
    } else {
      EXPECT_EQ(found, nullptr) << label;
    }
    EXPECT_EQ(tw::SkipBootstrap(root, c.args, c.bootstrapped), c.skip) << label;
  }
}

TEST(Tidewell, ExecuteRunsTheCommandOnABootstrappedAppThenTerminates) {
  struct Case {
    std::string name;
    bool silenced;
    std::function<tw::Result<>()> run;
    std::string wantErrPrefix;  // empty: success
    bool wantUsage;
  } cases[] = {
      {"ok", false, [] { return tw::Ok(); }, "", false},
      {"fails", false, [] { return tw::Fail("it broke"); }, "it broke", true},
      {"quiet", true, [] { return tw::Fail("it broke"); }, "it broke", false},
      {"throws", false, []() -> tw::Result<> { throw std::runtime_error("boom"); },
       "[SafeWrap] recovered from panic: boom\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapper w({c.name});
    bool sawBootstrapped = false;
    auto* cmd = w->AddCommand(w->RootCmd(), c.name, "", [&] {
      sawBootstrapped = w->IsBootstrapped();
      return c.run();
    });
    if (c.silenced) w->SilenceUsage(*cmd);
    std::vector<bool> terminations;
    w->OnTerminate().BindFunc([&](tw::core::TerminateEvent& e) {
      terminations.push_back(e.isRestart);
      return e.Next();
    });

    ::testing::internal::CaptureStderr();
    auto r = w->Execute();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(sawBootstrapped);
    EXPECT_FALSE(w->IsBootstrapped());  // cleared by the terminate chain
    EXPECT_TRUE(fs::exists(w.dataDir / "data.db"));
    EXPECT_EQ(terminations, std::vector<bool>{false});
    if (c.wantErrPrefix.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_FALSE(r);
    const auto& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with(c.wantErrPrefix)) << msg;
    EXPECT_LE(msg.size(), c.wantErrPrefix.size() + 2048);
    // A failing command's usage text goes to stderr unless it silences it.
    EXPECT_EQ(err.find("Usage:") != std::string::npos, c.wantUsage) << err;
  }
}

TEST(Tidewell, ExecuteJoinsTheClearErrorWithTheCommandError) {
  Wrapper w({"cmd"});
  w->AddCommand(w->RootCmd(), "cmd", "", [] { return tw::Fail("command failed"); });
  w->SilenceUsage(w->RootCmd());
  w->OnBootstrapClear().BindFunc([](tw::core::BootstrapEvent& e) -> tw::Result<> {
    (void)e.Next();
    return tw::Fail("clear failed");
  });
  auto r = w->Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "clear failed\ncommand failed");
}

TEST(Tidewell, HelpAndVersionSkipBootstrapAndListCommandsByName) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wantInOrder;
  } cases[] = {
      {{"--version"}, {"prog version (untracked)\n"}},
      {{"--help"}, {"Usage: prog", "alpha", "zeta"}},
      {{"zeta", "-h"}, {"Usage: prog zeta", "help for zeta"}},
      {{}, {"Usage: prog", "alpha", "zeta"}},  // no command: the root's help
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Wrapper w(c.args);
    bool ran = false;
    w->AddCommand(w->RootCmd(), "zeta", "the last", [&] { return ran = true, tw::Ok(); });
    w->AddCommand(w->RootCmd(), "alpha", "the first", [&] { return ran = true, tw::Ok(); });
    ::testing::internal::CaptureStdout();
    auto r = w->Execute();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r);
    EXPECT_FALSE(ran);
    size_t at = 0;
    for (const auto& want : c.wantInOrder) {
      auto pos = out.find(want, at);
      ASSERT_NE(pos, std::string::npos) << want << " in:\n" << out;
      at = pos + want.size();
    }
    EXPECT_EQ(fs::exists(w.dataDir), c.args.empty());  // only the root's own run bootstraps
  }
}

TEST(Tidewell, UnknownCommandsAndFlagsFailWithUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"--nope"}, {"cmd", "--nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Wrapper w(args);
    w->AddCommand(w->RootCmd(), "cmd", "", [] { return tw::Ok(); });
    ::testing::internal::CaptureStderr();
    auto r = w->Execute();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r);
    EXPECT_NE(err.find("Usage:"), std::string::npos) << err;
  }
}

TEST(Tidewell, ASignalEndsTheWaitThroughOnTerminateWithoutWaitingForTheCommand) {
  ASSERT_FALSE(SigintBlocked());
  Wrapper w({"long"});
  w->SilenceUsage(w->RootCmd());
  EXPECT_TRUE(SigintBlocked());  // from construction on, for every thread started
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool finished = false;
  w->AddCommand(w->RootCmd(), "long", "", [&]() -> tw::Result<> {
    kill(getpid(), SIGINT);  // from the command's thread, not the waiting one
    std::unique_lock lk(mu);
    bool ok = cv.wait_for(lk, 60s, [&] { return released; });
    finished = true;
    return tw::Fail(ok ? "an error nobody waits for" : "never released");
  });
  bool terminated = false;
  w->OnTerminate().BindFunc([&](tw::core::TerminateEvent& e) {
    terminated = true;
    EXPECT_FALSE(e.isRestart);
    {
      std::lock_guard lk(mu);
      EXPECT_FALSE(finished);  // the command is still running
    }
    return e.Next();
  });

  auto r = w->Execute();
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(w->IsBootstrapped());
  EXPECT_TRUE(w->CommandRunning());
  EXPECT_FALSE(SigintBlocked());  // listening stopped: the mask is as before

  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  w.app.reset();  // waits for the command
  EXPECT_TRUE(finished);
}
