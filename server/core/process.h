#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace barkline {

// What of a child's output its owner reads.
enum class Output {
  discard,  // neither stream
  merged,   // standard output and standard error, as they come
  errors,   // standard error only; standard output is dropped
};

// The outcome of a program run to its end.
struct ProgramResult {
  bool started = false;  // false: the program could not be run at all
  int error = 0;         // errno when not started (ENOENT: no such program)
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  std::string output;    // what `Output` asked for
};

// Runs `argv` directly (no shell), each argument on its own, and waits for it.
// Standard input is /dev/null. A program still running after `timeout` is
// killed.
ProgramResult run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                          Output output = Output::merged);

// Starts `argv` in a session of its own with all output discarded and does
// not wait for it. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// A child process that belongs to its owner: output captured into a pipe
// (or discarded), reaped on destruction. Two threads may wait for and signal
// the same child: it is reaped once and both learn of its exit.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv`; false with `error` (an errno) when it cannot start.
  bool start(const std::vector<std::string>& argv, bool capture_output, int& error) {
    return start(argv, capture_output ? Output::merged : Output::discard, error);
  }
  bool start(const std::vector<std::string>& argv, Output output, int& error);
  pid_t pid() const { return pid_; }
  bool running() const {
    std::lock_guard lk(m_);
    return pid_ > 0 && !status_;
  }
  // Exit status once ended: the exit code, or 128 + signal.
  std::optional<int> poll();
  // Waits up to `timeout`; the exit status, or nothing when still running.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Reads what the child has written so far (non-blocking).
  std::string read_output();

 private:
  mutable std::mutex m_;  // guards pid_/status_ against a second waiter
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace barkline
