/*
 * Watches one directory with inotify on a background thread and turns raw events into WatchEvent
 * callbacks. Create opens the inotify descriptor, adds the watch and opens an eventfd, all in a
 * shared State, before any thread starts, so a failure leaves no thread behind. Run polls the
 * eventfd and the inotify descriptor. Drain reads batches of events, and Dispatch hands each one
 * to Emit or Report. Close sets the stopped flag and writes to the eventfd to wake the poll, then
 * joins the thread unless it was called from that thread.
 */
#include "tw/tools/filesystem/dir_watcher.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tw::filesystem {

// Shared by the watcher object and its thread, so a thread that outlives
// the object (Close from inside a callback) still has valid state.
struct DirWatcher::State {
  int inotifyFd = -1;
  int wakeFd = -1;  // an eventfd written by Close to end the poll
  std::string dirText;
  EventFunc onEvent;
  ErrorFunc onError;
  std::atomic<bool> stopped{false};
  std::atomic<std::thread::id> thread;  // set by the thread before any callback

  // Also runs when Create fails part-way, closing whichever descriptors were opened so far.
  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Emit(const WatchEvent& ev) {
    // Checked before every callback, so callbacks stop as soon as Close sets the flag, even in the
    // middle of a batch.
    if (!stopped.load() && onEvent) onEvent(ev);
  }
  void Report(const Error& err) {
    if (!stopped.load() && onError) onError(err);
  }
};

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string ErrnoText(int err) { return std::strerror(err); }

void Dispatch(DirWatcher::State& st, const inotify_event& ev) {
  // An overflow or the loss of the watched directory is reported as an error and produces no entry
  // events.
  if (ev.mask & IN_Q_OVERFLOW) {
    st.Report(Error(fmt::format("watching {}: event queue overflowed, events were lost",
                                st.dirText)));
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    st.Report(Error(fmt::format("watching {}: the directory was removed or moved", st.dirText)));
    return;
  }
  // Events about the directory itself carry no name and are dropped here.
  if (ev.len == 0) return;
  std::string name(ev.name);  // NUL-padded
  // One event can carry several bits; it then produces one callback per bit, in this order.
  if (ev.mask & (IN_CREATE | IN_MOVED_TO)) st.Emit({name, Op::Create});
  if (ev.mask & IN_MODIFY) st.Emit({name, Op::Write});
  if (ev.mask & IN_DELETE) st.Emit({name, Op::Remove});
  if (ev.mask & IN_MOVED_FROM) st.Emit({name, Op::Rename});
  if (ev.mask & IN_ATTRIB) st.Emit({name, Op::Chmod});
}

// Reads what is queued; false after a read error that ends the watcher.
bool Drain(DirWatcher::State& st) {
  // Events vary in length: a fixed header plus len bytes of name, so the offset advances by both.
  // The buffer is aligned for the header cast.
  alignas(inotify_event) char buf[64 * 1024];
  while (!st.stopped.load()) {
    ssize_t n = ::read(st.inotifyFd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means the queue is empty and the thread goes
      // back to poll.
      if (errno == EAGAIN) return true;
      st.Report(Error(fmt::format("watching {}: {}", st.dirText, ErrnoText(errno))));
      return false;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      Dispatch(st, *ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

void Run(std::shared_ptr<DirWatcher::State> st) {
  st->thread = std::this_thread::get_id();
  pollfd fds[2] = {{st->wakeFd, POLLIN, 0}, {st->inotifyFd, POLLIN, 0}};
  while (!st->stopped.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      st->Report(Error(fmt::format("watching {}: {}", st->dirText, ErrnoText(errno))));
      return;
    }
    // The wake descriptor is checked first, so Close wins even when inotify events are waiting
    // too.
    if (fds[0].revents) return;
    if (fds[1].revents) {
      try {
        if (!Drain(*st)) return;
      } catch (const std::exception& e) {
        st->Report(Error(fmt::format("watching {}: callback failed: {}", st->dirText, e.what())));
      }
    }
  }
}

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::Create: return "CREATE";
    case Op::Write: return "WRITE";
    case Op::Remove: return "REMOVE";
    case Op::Rename: return "RENAME";
    case Op::Chmod: return "CHMOD";
  }
  return "?";
}

Result<std::unique_ptr<DirWatcher>> DirWatcher::Create(const std::filesystem::path& dir,
                                                       EventFunc onEvent, ErrorFunc onError) {
  auto st = std::make_shared<State>();
  st->dirText = dir.string();
  st->onEvent = std::move(onEvent);
  st->onError = std::move(onError);

  // Non-blocking so that Drain can read until EAGAIN. Close-on-exec keeps the descriptor out of
  // child processes.
  st->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (st->inotifyFd < 0) {
    return Fail(fmt::format("watching {}: inotify: {}", st->dirText, ErrnoText(errno)));
  }
  if (::inotify_add_watch(st->inotifyFd, dir.c_str(), kMask) < 0) {
    return Fail(fmt::format("watching {}: {}", st->dirText, ErrnoText(errno)));
  }
  st->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (st->wakeFd < 0) {
    return Fail(fmt::format("watching {}: eventfd: {}", st->dirText, ErrnoText(errno)));
  }

  // The thread starts only in the constructor, once every descriptor is open.
  return std::unique_ptr<DirWatcher>(new DirWatcher(dir, std::move(st)));
}

DirWatcher::DirWatcher(std::filesystem::path dir, std::shared_ptr<State> state)
    : dir_(std::move(dir)), state_(std::move(state)), thread_(Run, state_) {}

DirWatcher::~DirWatcher() {
  Close();
  // Destroyed from inside a callback: the thread ends once it returns.
  if (thread_.joinable()) thread_.detach();
}

void DirWatcher::Close() {
  // exchange makes only the first Close write the wake-up; later calls go straight to the join
  // checks.
  if (!state_->stopped.exchange(true)) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
  }
  // The thread cannot join itself, so a Close from inside a callback returns without waiting.
  if (std::this_thread::get_id() == state_->thread.load()) return;
  // joinMu_ stops two threads that call Close at once from both joining the thread.
  std::lock_guard lk(joinMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tw::filesystem
