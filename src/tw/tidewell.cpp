/*
 * Builds the application's command line on CLI11 and drives one run of it. The constructor blocks
 * SIGINT and SIGTERM and parses the root flags early, so the BaseApp base is configured from them.
 * Run functions, silenced commands and bootstrap opt-outs are kept in maps and sets keyed by the
 * command's CLI::App address. Execute bootstraps unless the arguments exclude it, then parses and
 * runs the selected command on its own thread. That thread's result arrives through an eventfd
 * slot, polled together with a signalfd; whichever wakes first ends the wait before OnTerminate
 * joins the errors.
 */
#include "tw/tidewell.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "tw/migrations/register.h"

namespace tw {

namespace {

// Used when the config's DefaultQueryTimeout is zero or negative, and shown as the --queryTimeout
// default.
constexpr int kDefaultQueryTimeoutSeconds = 30;
// PanicError cuts the trace to this many bytes, possibly in the middle of a frame line.
constexpr size_t kMaxPanicTraceBytes = 2048;

// Declared ahead because SortedFormatter::make_footer uses it before its definition below.
bool IsBuiltin(const CLI::App& cmd, const CLI::Option* opt);

// Long texts shown at the top of a command's own help, in place of the
// short text its parent lists it with.
std::map<const CLI::App*, std::string>& LongTexts() {
  // A function-local static, so the map exists on first use from either SetLong or the formatter.
  static std::map<const CLI::App*, std::string> texts;
  return texts;
}

// CLI11's formatter with subcommands listed by name instead of in the order
// they were added, and, below a subcommand's own options, the visible flags
// it inherits from its ancestors.
class SortedFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    auto it = LongTexts().find(app);
    // Commands without a long text keep CLI11's own description.
    if (it == LongTexts().end()) return CLI::Formatter::make_description(app);
    return it->second + "\n";
  }

  std::string make_footer(const CLI::App* app) const override {
    std::ostringstream out;
    bool any = false;
    // Walks from the parent up to the root, so the nearest ancestor's flags are listed first.
    for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) {
      for (const CLI::Option* opt : p->get_options()) {
        // An empty group is CLI11's mark for a hidden option, and positionals are not flags. Each
        // ancestor's help and version flags are skipped because every subcommand has its own help
        // flag.
        if (opt->get_group().empty() || opt->get_positional() || IsBuiltin(*p, opt)) continue;
        // The heading is written once, before the first inherited flag; with none, only CLI11's
        // footer remains.
        if (!any) out << "Global Options:\n";
        any = true;
        out << make_option(opt, false);
      }
    }
    if (any) out << "\n";
    return out.str() + CLI::Formatter::make_footer(app);
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<std::string> groups;
    // Groups are collected in first-seen order, so groups keep the order in which commands were
    // added while commands inside each group are sorted. Unnamed subcommands are CLI11 option
    // groups, not commands.
    for (const CLI::App* sub : app->get_subcommands({})) {
      if (sub->get_name().empty() || sub->get_group().empty()) continue;
      if (std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) {
        groups.push_back(sub->get_group());
      }
    }
    std::ostringstream out;
    for (const auto& group : groups) {
      auto subs = app->get_subcommands(
          [&](const CLI::App* s) { return !s->get_name().empty() && s->get_group() == group; });
      std::sort(subs.begin(), subs.end(),
                [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
      out << "\n" << group << ":\n";
      for (const CLI::App* sub : subs) {
        // In help-all mode each subcommand's full help is inlined; otherwise it gets CLI11's
        // one-line summary.
        if (mode == CLI::AppFormatMode::All) {
          out << sub->help(sub->get_name(), CLI::AppFormatMode::Sub) << "\n";
        } else {
          out << make_subcommand(sub);
        }
      }
    }
    return out.str();
  }
};

// The set the constructor blocks and the signalfd reads.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Unblocks SIGINT and SIGTERM in the calling thread, except those blocked in
// `saved`.
void UnblockUnlessSaved(const sigset_t& saved) {
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal the caller had blocked before the wrapper was built stays blocked, so the caller's
    // mask is restored rather than forced open.
    if (!sigismember(&saved, sig)) sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

// The deepest command selected by the last parse.
CLI::App& SelectedCommand(CLI::App& root) {
  CLI::App* cmd = &root;
  while (true) {
    // After a parse, get_subcommands() lists only the subcommands used; the first at each level is
    // followed. For "a b" the walk goes root, a, b and stops at b.
    auto subs = cmd->get_subcommands();
    if (subs.empty()) return *cmd;
    cmd = subs.front();
  }
}

// Help text of `cmd` with its full command path in the usage line.
std::string HelpOf(const CLI::App& cmd) {
  std::string prefix;
  for (const CLI::App* p = cmd.get_parent(); p; p = p->get_parent()) {
    // Prepends each ancestor's name: for root → a → b, b's prefix becomes "root a".
    prefix = prefix.empty() ? p->get_name() : p->get_name() + " " + prefix;
  }
  return cmd.help(prefix);
}

bool IsBuiltin(const CLI::App& cmd, const CLI::Option* opt) {
  return opt == cmd.get_help_ptr() || opt == cmd.get_help_all_ptr() || opt == cmd.get_version_ptr();
}

// The option spelled `arg` ("--name" or "-n", without a value) on `cmd` or
// an ancestor, leaving out the built-in help and version flags when asked.
const CLI::Option* LookupFlag(const CLI::App& cmd, std::string_view arg, bool skipBuiltins) {
  bool isLong = arg.starts_with("--");
  // "--name" yields "name" for the long-name check and "-n" yields "n" for the short one; callers
  // pass the flag without any "=value".
  std::string name(arg.substr(isLong ? 2 : 1));
  // Searching ancestors too matches root_->fallthrough(true), which lets subcommands take the
  // root's flags.
  for (const CLI::App* c = &cmd; c; c = c->get_parent()) {
    for (const CLI::Option* opt : c->get_options()) {
      if (skipBuiltins && IsBuiltin(*c, opt)) continue;
      if (isLong ? opt->check_lname(name) : opt->check_sname(name)) return opt;
    }
  }
  return nullptr;
}

// A null option (unknown flag) counts as taking no value.
bool TakesValue(const CLI::Option* opt) { return opt && opt->get_expected_min() > 0; }

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, freed with free; when it fails the trace is
  // empty.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  if (symbols) {
    for (int i = 0; i < n; ++i) {
      out += symbols[i];
      out += '\n';
    }
    std::free(symbols);
  }
  return out;
}

Error PanicError(std::string_view what) {
  std::string trace = StackTrace();
  if (trace.size() > kMaxPanicTraceBytes) trace.resize(kMaxPanicTraceBytes);
  return Error(fmt::format("[SafeWrap] recovered from panic: {}\n{}", what, trace));
}

// Runs `fn`; an exception escaping it becomes an error with a stack trace.
Result<> SafeRun(const std::function<Result<>()>& fn) {
  try {
    return fn();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds with abi::__forced_unwind. Swallowing it in the catch-all below
    // would abort the process, so it is rethrown first.
    throw;  // thread cancellation must unwind
  } catch (const std::exception& e) {
    return Fail(PanicError(e.what()));
  } catch (...) {
    return Fail(PanicError("unknown exception"));
  }
}

// The one-slot channel the command thread posts its result on, with an
// eventfd so that the result can be waited for together with signals.
class ResultSlot {
 public:
  ResultSlot() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ResultSlot() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  void Post(Result<> r) {
    {
      std::lock_guard lk(mu_);
      // The value is stored before the eventfd write, so once poll sees the fd readable, Take
      // finds the result.
      value_ = std::move(r);
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
  }
  std::optional<Result<>> Take() {
    std::lock_guard lk(mu_);
    // Leaves the slot empty, so a second Take returns nullopt.
    return std::exchange(value_, std::nullopt);
  }

 private:
  int fd_;
  std::mutex mu_;
  std::optional<Result<>> value_;
};

// SIGINT and SIGTERM, received through a signalfd while they are blocked.
// Stop() drains what arrived and unblocks the ones that were not blocked
// before the wrapper was built, so later signals act as usual again.
class SignalListener {
 public:
  explicit SignalListener(const sigset_t& savedMask) : savedMask_(savedMask) {
    sigset_t set = TerminationSignals();
    // Blocking comes before signalfd, so the signals queue on the fd instead of taking their
    // default action. Signals already pending since the constructor's block are read too.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalListener() { Stop(); }
  int fd() const { return fd_; }
  void Stop() {
    // fd_ = -1 below makes repeated calls do nothing, so the destructor's call after Execute's is
    // harmless.
    if (fd_ < 0) return;
    signalfd_siginfo info;
    // Reading drains the pending signals so that unblocking does not deliver the signal that
    // already ended the wait.
    while (read(fd_, &info, sizeof info) == sizeof info) {
    }
    close(fd_);
    fd_ = -1;
    UnblockUnlessSaved(savedMask_);
  }

 private:
  sigset_t savedMask_;
  int fd_ = -1;
};

// Parses `args` against the root command's own flags, ignoring flags it does
// not declare and every error.
void ParseRootFlagsOf(CLI::App& root, const std::vector<std::string>& args) {
  // Extras are allowed so that subcommand flags and unknown words raise no error; clear drops any
  // earlier parse's results.
  root.allow_extras(true);
  root.clear();
  // CLI11's vector overload expects the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::Error&) {
    // the command's own parse reports it
  }
  // Cleared and made strict again so the full parse in runCommandLine starts fresh and rejects
  // unknown arguments.
  root.clear();
  root.allow_extras(false);
}

enum class Woken { Command, Signal };

Woken WaitForCommandOrSignal(const ResultSlot& slot, const SignalListener& signals) {
  // The slot fd comes first, so when both are ready at once the command's result wins.
  pollfd fds[2] = {{slot.fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
  // If signalfd failed, only the command is waited for.
  nfds_t n = signals.fd() >= 0 ? 2 : 1;
  while (true) {
    int rc = poll(fds, n, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Woken::Command;  // cannot wait on signals: wait for the command alone
    if (fds[0].revents) return Woken::Command;
    if (n == 2 && fds[1].revents) return Woken::Signal;
  }
}

}  // namespace

// ---------------------------------------------------------------- command lookup

CLI::App* FindCommand(CLI::App& root, const std::vector<std::string>& args) {
  CLI::App* cmd = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is positional and names no command.
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      bool inlineValue = arg.find('=') != std::string::npos;
      bool isLong = arg.starts_with("--");
      // A value given as the next argument is skipped: in {"--dir", "/x", "serve"}, "--dir" takes
      // a value, so "/x" is skipped and "serve" matches. "--dir=/x" and short forms like "-d/x"
      // (longer than two characters) carry their value inline.
      if (!inlineValue && (isLong || arg.size() == 2) && TakesValue(LookupFlag(*cmd, arg, false))) ++i;
      continue;
    }
    CLI::App* next = nullptr;
    for (CLI::App* sub : cmd->get_subcommands([](CLI::App* s) { return !s->get_name().empty(); })) {
      if (sub->check_name(arg)) {
        next = sub;
        break;
      }
    }
    if (next) {
      cmd = next;
      continue;
    }
    // An unmatched word under a subcommand is treated as a positional and ends the walk there. At
    // a root with subcommands it is an unknown command.
    bool hasSubcommands = !cmd->get_subcommands([](CLI::App* s) { return !s->get_name().empty(); }).empty();
    if (cmd == &root && hasSubcommands) return nullptr;
    break;
  }
  return cmd;
}

bool SkipBootstrap(CLI::App& root, const std::vector<std::string>& args, bool isBootstrapped) {
  // Returning false means Execute must bootstrap.
  if (isBootstrapped) return true;
  CLI::App* cmd = FindCommand(root, args);
  if (!cmd) return true;
  for (const auto& arg : args) {
    if (arg != "-h" && arg != "--help" && arg != "-v" && arg != "--version") continue;
    // For "tw serve --help", only the built-in help flag matches, so the lookup that skips
    // built-ins finds nothing and bootstrap is skipped. A command that defines its own "-v" finds
    // it and bootstraps.
    if (!LookupFlag(*cmd, arg, true)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- construction

namespace detail {

WrapperCli::WrapperCli(std::vector<std::string> osArgs, const TidewellConfig& config) {
  sigset_t set = TerminationSignals();
  // Blocked before any thread exists, including any started by the BaseApp base built after this
  // one, so every later thread inherits the block.
  pthread_sigmask(SIG_BLOCK, &set, &savedSigmask_);

  // The program name is the last path component of argv[0], or "tw" when the list is empty.
  std::string name = osArgs.empty() ? "tw" : std::filesystem::path(osArgs[0]).filename().string();
  if (!osArgs.empty()) args_.assign(osArgs.begin() + 1, osArgs.end());

  hideStartBanner_ = config.HideStartBanner;
  devFlag_ = config.DefaultDev;
  dataDirFlag_ = config.DefaultDataDir;
  if (dataDirFlag_.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Falls back to a relative "tw_data" when the working directory cannot be read.
    dataDirFlag_ = ec ? std::string("tw_data") : (cwd / "tw_data").string();
  }
  encryptionEnvFlag_ = config.DefaultEncryptionEnv;
  queryTimeout_ = config.DefaultQueryTimeout > 0 ? config.DefaultQueryTimeout : kDefaultQueryTimeoutSeconds;

  root_ = std::make_unique<CLI::App>(name + " CLI", name);
  root_->formatter(std::make_shared<SortedFormatter>());
  // Lets the root's flags appear after a subcommand's name.
  root_->fallthrough(true);  // subcommands accept the root's flags
  // A repeated flag keeps its last value.
  root_->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root_->set_help_flag("-h,--help", "help for " + name);
  root_->set_version_flag(
      "-v,--version", [this] { return fmt::format("{} version {}", root_->get_name(), version_); },
      "version for " + name);

  root_->add_option("--dir", dataDirFlag_, "the app's data folder")->default_str(dataDirFlag_);
  root_->add_option("--encryptionEnv", encryptionEnvFlag_,
                    "the env variable whose value of 32 characters will be used \nas encryption key for the "
                    "app settings (default none)");
  root_->add_flag("--dev", devFlag_, "enable dev mode, aka. printing logs and sql statements to the console");
  root_->add_option("--queryTimeout", queryTimeout_, "the default SELECT queries timeout in seconds")
      ->default_str(std::to_string(queryTimeout_));

  // Parsed now because Tidewell's BaseApp base is built next from appConfig, which reads these
  // variables.
  ParseRootFlagsOf(*root_, args_);
}

// Restores the mask even when Execute never ran; unblocking again after Execute changes nothing.
WrapperCli::~WrapperCli() { UnblockUnlessSaved(savedSigmask_); }

core::BaseAppConfig WrapperCli::appConfig(const TidewellConfig& config) const {
  core::BaseAppConfig c;
  c.DBConnect = config.DBConnect;
  c.DataDir = dataDirFlag_;
  c.EncryptionEnv = encryptionEnvFlag_;
  c.QueryTimeout = std::chrono::seconds(queryTimeout_);
  c.DataMaxOpenConns = config.DataMaxOpenConns;
  c.DataMaxIdleConns = config.DataMaxIdleConns;
  c.AuxMaxOpenConns = config.AuxMaxOpenConns;
  c.AuxMaxIdleConns = config.AuxMaxIdleConns;
  c.IsDev = devFlag_;
  return c;
}

}  // namespace detail

Tidewell::Tidewell(std::vector<std::string> osArgs, TidewellConfig config)
    : WrapperCli(std::move(osArgs), config), BaseApp(appConfig(config)) {
  // The system migrations that the bootstrap runs.
  migrations::Register();
}

Tidewell::~Tidewell() {
  // After a signal ended Execute the command may still run; destruction waits for it to return.
  if (commandThread_.joinable()) commandThread_.join();
}

void Tidewell::SetName(const std::string& name) {
  root_->name(name);
  // Keeps the help and version descriptions in step with the new name.
  root_->get_help_ptr()->description("help for " + name);
  root_->get_version_ptr()->description("version for " + name);
}

void Tidewell::SetShort(const std::string& text) { root_->description(text); }

void Tidewell::SetVersion(const std::string& version) { version_ = version; }

void Tidewell::ParseRootFlags() { ParseRootFlagsOf(*root_, args_); }

CLI::App* Tidewell::AddCommand(CLI::App& parent, const std::string& name, const std::string& shortText,
                               RunFunc run) {
  CLI::App* cmd = parent.add_subcommand(name, shortText);
  // Each command gets its own help flag. Without `run`, no entry is added, and runCommandLine
  // prints the command's help.
  cmd->set_help_flag("-h,--help", "help for " + name);
  if (run) runs_[cmd] = std::move(run);
  return cmd;
}

void Tidewell::SetLong(CLI::App& cmd, std::string text) { LongTexts()[&cmd] = std::move(text); }

void Tidewell::SetRun(CLI::App& cmd, RunFunc run) { runs_[&cmd] = std::move(run); }

void Tidewell::SilenceUsage(CLI::App& cmd) { silenced_.insert(&cmd); }

void Tidewell::SkipBootstrapFor(CLI::App& cmd) { noBootstrap_.insert(&cmd); }

// ---------------------------------------------------------------- running

void Tidewell::printUsage(CLI::App& cmd) {
  // Silencing the root silences every command.
  if (silenced_.contains(&cmd) || silenced_.contains(root_.get())) return;
  std::cerr << HelpOf(cmd);
  std::cerr.flush();
}

Result<> Tidewell::runCommandLine() {
  CLI::App& root = *root_;
  root.clear();
  std::vector<std::string> reversed(args_.rbegin(), args_.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << HelpOf(SelectedCommand(root)) << std::flush;
    return Ok();
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root.help("", CLI::AppFormatMode::All) << std::flush;
    return Ok();
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    return Ok();
  } catch (const CLI::ParseError& e) {
    printUsage(SelectedCommand(root));
    return Fail(e.what());
  }

  CLI::App& cmd = SelectedCommand(root);
  auto it = runs_.find(&cmd);
  // A command with no RunFunc prints its help to stdout and succeeds.
  if (it == runs_.end() || !it->second) {
    std::cout << HelpOf(cmd) << std::flush;
    return Ok();
  }
  auto r = it->second();
  if (!r) printUsage(cmd);
  return r;
}

Result<> Tidewell::Execute() {
  CLI::App* named = FindCommand(*root_, args_);
  // The bootstrap is skipped when the named command opted out or when SkipBootstrap says so. A
  // bootstrap failure returns before any thread starts.
  if (!(named && noBootstrap_.contains(named)) && !SkipBootstrap(*root_, args_, IsBootstrapped())) {
    if (auto r = Bootstrap(); !r) return r;
  }

  // Assigning to a joinable std::thread calls std::terminate, so an earlier run's thread is joined
  // first.
  if (commandThread_.joinable()) commandThread_.join();
  SignalListener signals(savedSigmask_);
  // Shared so that the thread can still post after Execute has returned on a signal.
  auto slot = std::make_shared<ResultSlot>();
  // Set before the thread starts, so CommandRunning is true from the start.
  commandRunning_ = true;
  commandThread_ = std::thread([this, slot] {
    slot->Post(SafeRun([this] { return runCommandLine(); }));
    commandRunning_ = false;
  });

  Woken woken = WaitForCommandOrSignal(*slot, signals);
  // Stopped right after the wait, so a later signal, such as a second Ctrl-C, acts as usual.
  signals.Stop();

  std::optional<Error> cmdErr;
  if (woken == Woken::Command) {
    // Joined only when the command finished; after a signal the thread keeps running and cmdErr
    // stays empty.
    commandThread_.join();
    if (auto r = slot->Take()) cmdErr = ErrOf(*r);
  }

  core::TerminateEvent event;
  event.app = this;
  event.isRestart = false;
  return OnTerminate().TriggerWith(event, [&cmdErr](core::TerminateEvent& e) -> Result<> {
    // The final step clears the bootstrap and joins its error with the command's.
    if (auto err = JoinErrors({ErrOf(e.app->ClearBootstrap()), cmdErr})) return Fail(*err);
    return Ok();
  });
}

}  // namespace tw
