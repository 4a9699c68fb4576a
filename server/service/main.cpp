#include <cstdio>
#include <exception>

#include "service/service.h"

int main() {
  std::unique_ptr<barkline::Service> service;
  try {
    service = std::make_unique<barkline::Service>();
  } catch (const barkline::StartupError& e) {
    std::fprintf(stderr, "fenrow: %s\n", e.what());
    return 2;
  }
  return service->run_headless();
}
