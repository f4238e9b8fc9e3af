/*
 * Runs a program with posix_spawn and gathers its output through a pipe. One loop polls that pipe
 * together with a second one, the wake pipe, which the context's callback writes to when the
 * context ends. After the output closes, the child is waited for in short steps; if the context
 * ends at either stage, the child is killed and reaped before returning.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/defer.h"
#include "update/process.h"

extern char** environ;

namespace calverin::update {
namespace {

// Setting the descriptor to -1 makes a second call harmless: out[1] is closed right after the
// spawn and again by closeAll.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OkStatus();
    return Err(Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Err(Errorf("signal: {}", WTERMSIG(status)));
  return Err(Errorf("wait status {}", status));
}

}  // namespace

Result<ProgramResult> RunProgram(const Context& ctx, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, Collect collect) {
  RETURN_IF_ERROR(ctx.Check());
  const auto startError = [&](int code) {
    return Err(Wrap(fmt::format("start {}", program.string()), SystemError(code)));
  };
  if (!program.is_absolute()) return startError(ENOENT);

  int out[2] = {-1, -1};
  int wake[2] = {-1, -1};
  // Close-on-exec keeps the pipe descriptors themselves out of the child, which gets only the
  // copies made by dup2. The wake pipe is non-blocking so that the callback's write cannot stall.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, since close may overwrite errno.
    const int code = errno;
    CloseFd(out[0]), CloseFd(out[1]);
    return startError(code);
  }
  Defer closeAll([&] { CloseFd(out[0]), CloseFd(out[1]), CloseFd(wake[0]), CloseFd(wake[1]); });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Defer destroyActions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (collect == Collect::kStdoutAndStderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> argvText;
  argvText.push_back(program.string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvText is complete; growing it afterwards could move the
  // strings and leave them dangling.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error code, so rc is used and not errno.
  if (const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ); rc != 0) {
    return startError(rc);
  }
  // While this process held a write end, read would never report the end of the output.
  CloseFd(out[1]);

  // The context's end wakes the reading loop, which then kills the program.
  const int wakeFd = wake[1];
  auto registration = ctx.OnDone([wakeFd] {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd, &byte, 1);
  });

  ProgramResult result;
  bool cancelled = false;
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the output, so the context's end wins even when more data is waiting.
    if (fds[1].revents != 0) {
      cancelled = true;
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on at the limit so that the program does not block on a full pipe. With
    // 1,048,000 bytes kept, room is 576, and a read of 8192 adds only those 576.
    const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  registration.Release();
  // A program may close its output and go on running: the context bounds that wait too.
  int status = 0;
  while (!cancelled) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    // A false return is taken as the context's end; otherwise the child is checked again after 10
    // ms.
    if (!ctx.Sleep(std::chrono::milliseconds(10))) cancelled = true;
  }
  if (cancelled) {
    ::kill(pid, SIGKILL);
    // Collects the killed child so that no zombie remains; an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(*ctx.Err());
  }
  result.exit = ExitStatus(status);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace calverin::update
