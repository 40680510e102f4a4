/*
 * Adds the `pair` and `connect` commands and runs them. Each command finds the relay from the data
 * folder and the config, then calls Pair or Connect with a context that Ctrl+C cancels.
 * InterruptContext binds a terminate handler that cancels that context and then waits, up to
 * kWindDown, for the command to finish; its destructor reports the finish. `pair` also holds the
 * data-folder lock while it pairs, so it cannot run beside a running app.
 */
#include "kelpford/device/commands.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelpford/device/link.h"
#include "kelpford/device/lock.h"
#include "tw/core/events.h"
#include "tw/tools/console/console.h"

namespace kelpford::device {

namespace {

using namespace std::chrono_literals;

// How long an interrupt waits for the command to wind down before the
// process ends anyway.
constexpr auto kWindDown = 5s;

// A context that an interrupt (Ctrl+C) cancels. The terminate event of an
// interrupt waits until the command has let go of what it holds.
class InterruptContext {
 public:
  // The handler captures the shared state by shared_ptr, not `this`, so it stays valid after this
  // object is gone; by then `done` is true and the wait returns at once.
  explicit InterruptContext(tw::core::App& app) {
    auto [ctx, cancel] = tw::context::WithCancel(tw::Context::Background());
    ctx_ = ctx;
    auto shared = state_;
    // The handler cancels first, so the command sees its context end. It then waits up to 5s for
    // the destructor to set `done`, and only then passes the event on through e.Next().
    app.OnTerminate().Bind({[cancel, shared](tw::core::TerminateEvent& e) -> tw::Result<> {
                              cancel();
                              std::unique_lock lk(shared->mu);
                              // The predicate covers spurious wakeups and a notify that came
                              // before the wait started.
                              shared->cv.wait_for(lk, kWindDown, [&] { return shared->done; });
                              return e.Next();
                            },
                            "", 0});
  }
  // Marks the command as finished.
  ~InterruptContext() {
    {
      // `done` is set under the mutex, so a waiting handler cannot miss it between its check and
      // its sleep.
      std::lock_guard lk(state_->mu);
      state_->done = true;
    }
    state_->cv.notify_all();
  }
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const tw::Context& ctx() const { return ctx_; }

 private:
  // This state is kept on the heap because the terminate handler may outlive the InterruptContext.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
  // The constructor replaces this with the cancellable context.
  tw::Context ctx_ = tw::Context::Background();
};

// The steps run in this order: find the relay, take the lock, pair, then release. The release
// comes right after Pair returns, whether pairing worked or not.
tw::Result<> RunPair(tw::Tidewell& app, const Config& cfg) {
  const std::string dataDir = app.DataDir();
  auto relay = RelayFor(dataDir, cfg.RelayURL);
  if (!relay) return tw::Fail(relay.error());
  auto lock = LockDataDir(dataDir);
  if (!lock) {
    // A lock held by another process means the app is running, so the caller gets advice instead
    // of the bare error.
    if (lock.error().Is(ErrDataDirLocked())) {
      return tw::Fail(tw::Error::Wrapped("the app is running; stop it first (it pairs by itself when it has no app yet)",
                                         lock.error()));
    }
    return tw::Fail(lock.error());
  }
  // `lock` is declared first, so Release() runs before this destructor sets `done`. A Ctrl+C
  // waiting on `done` therefore lets the process end only after the lock is let go.
  InterruptContext interrupt(app);
  auto linked = Pair(interrupt.ctx(), *relay, dataDir, tw::console::Out());
  lock->Release();
  if (!linked) return tw::Fail(linked.error());
  return tw::Ok();
}

tw::Result<> RunConnect(tw::Tidewell& app, const Config& cfg, const std::vector<std::string>& args) {
  // The option accepts any number of values, so the count is checked here. For example, no code
  // gives "accepts 1 arg(s), received 0".
  if (args.size() != 1) return tw::Fail(fmt::format("accepts 1 arg(s), received {}", args.size()));
  const std::string dataDir = app.DataDir();
  auto relay = RelayFor(dataDir, cfg.RelayURL);
  if (!relay) return tw::Fail(relay.error());
  InterruptContext interrupt(app);
  std::FILE* out = tw::console::Out();
  auto linked = Connect(interrupt.ctx(), *relay, args[0], dataDir, out);
  if (!linked) return tw::Fail(linked.error());
  // This hint is printed only after Connect succeeded.
  tw::console::Write(out, tw::console::Color::None, "  Start it with: kelpford serve\n");
  return tw::Ok();
}

}  // namespace

void AddLinkCommands(tw::Tidewell& app, const Config* cfg) {
  // The vector is shared between the option, which fills it during parsing, and the callback,
  // which reads it later.
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* connect = app.AddCommand(app.RootCmd(), "connect", "Connect this device to a backend you created in the web app",
                                     [&app, cfg, args] { return RunConnect(app, *cfg, *args); });
  app.SetLong(*connect,
              "Connect this device to a backend you created in the web app, with the one-time code it shows (Connect a "
              "device). If the backend had another device, that one is disconnected.");
  connect->add_option("code", *args, "the one-time code the web app shows")->expected(0, -1);

  CLI::App* pair = app.AddCommand(app.RootCmd(), "pair", "Connect this device to an app: shows a link for you to approve",
                                  [&app, cfg] { return RunPair(app, *cfg); });
  app.SetLong(*pair,
              "Connect this device to an app through the relay. It shows a link and a code; open the link, sign in and "
              "approve. Pairing an existing app of yours moves it to this device.");
}

}  // namespace kelpford::device
