// Request bodies of the two routes that take JSON, sent as a browser
// would: only 200 or 400 may come back, and a 400 names the expected form.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_world.h"

using namespace barkline;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::world();
  std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* target : {"/api/capture", "/api/camera"}) {
    http::Request req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:8765");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::Response res = w.app->answer(req);
    unsigned status = res.result_int();
    if (status != 200 && status != 400) {
      std::fprintf(stderr, "status %u from %s\n", status, target);
      std::abort();
    }
    if (status == 400 && res.body().view().find("\"error\":") == std::string::npos) std::abort();
  }
  return 0;
}
