// Raw bytes from a connection, parsed with the connection's own limits and
// answered by the real router, request after request as a keep-alive
// client would send them. Any answer of 500 is a finding.

#include <boost/beast/core/buffers_prefix.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_world.h"

using namespace barkline;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& w = fuzz::world();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !rest.empty(); ++n) {
    http::RequestParser parser;
    http::limit_request(parser);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !parser.is_done()) {
      // What a client that closes after sending gives the parser.
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;
    rest.remove_prefix(used);
    http::Request req = parser.release();
    bool keep = req.keep_alive();
    http::Response res = w.app->answer(req);
    if (res.result_int() == 500) {
      std::fprintf(stderr, "500 for %s %s\n", std::string(req.method_string()).c_str(),
                   std::string(req.target()).c_str());
      std::abort();
    }
    if (res.result_int() < 100 || res.result_int() > 599) std::abort();
    if (!keep) break;
  }
  return 0;
}
