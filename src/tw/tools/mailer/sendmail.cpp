/*
 * Delivers a message through the local sendmail program. FindSendmail picks the program path and
 * ComposeSendmail builds the text. RunWithInput then spawns the program with "-i -t" and streams
 * the text to its standard input over a socket pair. The child's standard output and error go to
 * /dev/null, so failure shows only as a bad exit status, a terminating signal or a failed write.
 * The lookup tries the two fixed paths first, then each PATH entry in order, with an empty entry
 * meaning the current directory.
 */
#include "tw/tools/mailer/sendmail.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tw/tools/mailer/mime.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tw::mailer {

namespace {

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

Result<std::string> FindSendmail() {
  // The fixed locations are checked before PATH, so a sendmail found on PATH never wins over them.
  for (const char* candidate : {"/usr/sbin/sendmail", "/usr/bin/sendmail"}) {
    if (Executable(candidate)) return std::string(candidate);
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // "/a::/b" yields "/a", "" and "/b", and the empty entry becomes "." below. A trailing colon
      // yields no empty entry, because the loop stops once rest is empty.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) dir = ".";
      std::string full = dir + "/sendmail";
      if (Executable(full)) return full;
    }
  }
  return Fail("failed to locate a sendmail executable path");
}

Result<> RunWithInput(const std::string& path, const std::vector<std::string>& args, std::string_view input) {
  // A socket pair rather than a pipe: writes with MSG_NOSIGNAL cannot
  // raise SIGPIPE when the program exits without reading everything.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(fmt::format("sendmail: socketpair: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's fd 0 becomes the peer end. SOCK_CLOEXEC closes both original descriptors in the
  // child on exec, so the child sees end of input once the parent closes sv[0].
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn needs non-const char*; argStrings must outlive the call.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copy of the child's end on both paths, so only the child holds it.
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    // posix_spawn returns the error number instead of setting errno.
    return Fail(fmt::format("sendmail: failed to run {}: {}", path, std::strerror(rc)));
  }
  std::string writeErr;
  for (size_t off = 0; off < input.size();) {
    // Partial sends resume from off and EINTR retries. Any other error stops writing, but the
    // child is still waited for.
    ssize_t n = send(sv[0], input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = std::strerror(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  close(sv[0]);
  int status = 0;
  // Retried on EINTR so the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // A write error is reported only when the program itself exited 0; an exit status or signal
    // takes precedence.
    if (!writeErr.empty()) return Fail("sendmail: writing the message: " + writeErr);
    return Ok();
  }
  if (WIFSIGNALED(status)) return Fail(fmt::format("sendmail: {} ended by signal {}", path, WTERMSIG(status)));
  return Fail(fmt::format("sendmail: {} exited with status {}", path, WEXITSTATUS(status)));
}

Result<> Sendmail::Deliver(const Message& message) {
  auto path = FindSendmail();
  if (!path) return Fail(path.error());
  // "-t" has sendmail take the recipients from the message headers.
  return RunWithInput(*path, {"-i", "-t"}, ComposeSendmail(message));
}

}  // namespace tw::mailer
