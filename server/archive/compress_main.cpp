// fenrow-compress: converts a finished run's WAV parts into one compressed
// file, away from the service. It runs at the lowest CPU and disk priority,
// and a crash inside an encoder can never take the service down with it.
//
//   fenrow-compress opus|flac <output> <part.wav>...
//
// Exit status 0 once the output is complete, synced and decodes back to the
// whole recording; 1 otherwise, with the reason on standard output.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "archive/encode.h"

namespace {

void lowest_priority() {
  // Threads started later (GStreamer's) inherit both.
  ::setpriority(PRIO_PROCESS, 0, 19);
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the service: a half-written output is cleared at its next start.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;
  lowest_priority();
  // The encoder's file sink creates the output with the umask's mode; the
  // recording is the owner's alone, as everything else in its run folder.
  ::umask(077);

  if (argc < 4) {
    std::puts("usage: fenrow-compress opus|flac <output> <part.wav>...");
    return 2;
  }
  std::string format = argv[1];
  if (format != "opus" && format != "flac") {
    std::puts("format must be opus or flac");
    return 2;
  }
  std::vector<std::filesystem::path> parts(argv + 3, argv + argc);
  auto r = barkline::archive::encode_parts(
      parts, argv[2],
      format == "opus" ? barkline::archive::Format::Opus : barkline::archive::Format::Flac);
  if (!r.ok) {
    std::printf("%s\n", r.error.c_str());
    return 1;
  }
  std::printf("%.3f s in, %.3f s decoded\n", r.seconds_in, r.seconds_out);
  return 0;
}
