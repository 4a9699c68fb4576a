#include <cstdio>
#include <exception>

#include "service/service.h"

int main() {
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
