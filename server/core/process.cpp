#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace barkline {

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawnp with stdin from /dev/null and the streams `output` names
// to `out_fd`, the others to /dev/null. `new_session` puts the child in its
// own session.
int spawn(const std::vector<std::string>& argv, Output output, int out_fd, bool new_session,
          pid_t& pid) {
  if (argv.empty()) return EINVAL;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::merged) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (output != Output::discard) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours reaches the child: above all not the server's
  // listening socket, which a leftover ssh would otherwise keep open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          Output output) {
  ProgramResult r;
  ChildProcess child;
  if (!child.start(argv, output, r.error)) return r;
  r.started = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    r.output += child.read_output();
    if (auto st = child.poll()) {
      r.output += child.read_output();
      r.exit_status = *st;
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      child.wait_for(std::chrono::seconds(5));
      r.exit_status = -1;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool spawn_detached(const std::vector<std::string>& argv) {
  // A grandchild in its own session, so nothing is left to reap here.
  pid_t pid = -1;
  if (spawn(argv, Output::discard, -1, true, pid) != 0) return false;
  // The child is reaped by a short-lived thread so it never lingers as a zombie.
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

ChildProcess::~ChildProcess() {
  if (running()) {
    signal(SIGKILL);
    wait_for(std::chrono::seconds(5));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, Output output, int& error) {
  const bool capture_output = output != Output::discard;
  int fds[2] = {-1, -1};
  if (capture_output && ::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  pid_t pid = -1;
  int rc = spawn(argv, output, fds[1], false, pid);
  if (capture_output) ::close(fds[1]);
  if (rc != 0) {
    if (capture_output) ::close(fds[0]);
    error = rc;
    return false;
  }
  if (capture_output) {
    out_fd_ = fds[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  std::lock_guard lk(m_);
  pid_ = pid;
  status_.reset();
  return true;
}

std::optional<int> ChildProcess::poll() {
  std::lock_guard lk(m_);
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode(st);
  // Reaped behind our back (someone waited for every child): it is gone.
  if (r < 0 && errno == ECHILD) status_ = -1;
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  // Under the lock, so a child reaped by another waiter is never signalled
  // (its PID may already belong to someone else).
  std::lock_guard lk(m_);
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ChildProcess::read_output() {
  std::string out;
  if (out_fd_ < 0) return out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

}  // namespace barkline
