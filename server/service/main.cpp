/*
 * Builds the service, then serves; a refused start becomes a message on stderr and an exit status.
 */
#include <cstdio>
#include <exception>

#include "service/service.h"

int main() {
  std::unique_ptr<barkline::service::Service> service;
  try {
    service = std::make_unique<barkline::service::Service>();
  } catch (const barkline::service::ArchiveInUse& e) {
    std::fprintf(stderr, "fenrow: %s\n", e.what());
    // ArchiveInUse derives from StartupError, so catching it second would lose this status.
    return barkline::service::kExitArchiveInUse;
  } catch (const barkline::service::StartupError& e) {
    std::fprintf(stderr, "fenrow: %s\n", e.what());
    return barkline::service::kExitBadSetting;
  }
  return service->run_headless();
}
