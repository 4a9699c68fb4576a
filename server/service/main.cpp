#include <cstdio>
#include <exception>

#include "service/service.h"

#ifdef BARKLINE_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

namespace {

int run() {
  std::unique_ptr<barkline::Service> service;
  try {
    service = std::make_unique<barkline::Service>();
  } catch (const barkline::ArchiveInUse& e) {
    std::fprintf(stderr, "fenrow: %s\n", e.what());
    return barkline::kExitArchiveInUse;
  } catch (const barkline::StartupError& e) {
    std::fprintf(stderr, "fenrow: %s\n", e.what());
    return barkline::kExitBadSetting;
  }
  return service->run_headless();
}

}  // namespace

int main() {
  const int status = run();
#ifdef BARKLINE_SANITIZE
  // Leaks are looked for here, with the service gone and every library's
  // threads still parked. At exit the libraries' destructors end threads of
  // their own without joining them (the tracer libcamera loads cancels its
  // listeners and lets them die), and the leak checker, stopping the world
  // while one of them is half gone, crashes instead of checking.
  __lsan_do_leak_check();
#endif
  return status;
}
