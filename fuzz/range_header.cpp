// The Range header: the span it selects for files of every size, and the
// /session.wav answer built from it by the real route. The answer never
// promises bytes the file does not have, and never fails with 500.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_world.h"
#include "http/byte_range.h"

using namespace barkline;
namespace bhttp = boost::beast::http;

namespace {

void check_span(std::string_view range, std::uint64_t total) {
  auto span = http::select_span(range, total);
  if (span.length > 0) {
    // Whatever is sent lies inside the file, and Content-Range says so.
    if (span.start < 0 || span.end < span.start) std::abort();
    if (static_cast<std::uint64_t>(span.end) >= total) std::abort();
    if (span.length != static_cast<std::uint64_t>(span.end - span.start) + 1) std::abort();
  }
  if (!span.partial && (span.start != 0 || span.length != total)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first eight bytes choose a file size, the rest is the header's value.
  std::uint64_t total = 0;
  if (size >= 8) {
    std::memcpy(&total, data, 8);
    total &= (std::uint64_t{1} << 62) - 1;  // any size a file system can hold
    data += 8;
    size -= 8;
  }
  std::string_view range(reinterpret_cast<const char*>(data), size);
  check_span(range, total);
  check_span(range, total % 1000);
  check_span(range, 0);

  // The header through the real route, against the recording on disk.
  if (range.find_first_of("\r\n") != std::string_view::npos) return 0;  // not one header
  auto& w = fuzz::world();
  http::Request req{bhttp::verb::get, "/session.wav", 11};
  req.set(bhttp::field::host, "127.0.0.1:8765");
  req.set(bhttp::field::range, range);
  http::Response res = w.app->answer(req);
  if (res.result_int() != 200 && res.result_int() != 206) {
    std::fprintf(stderr, "status %u for Range %.*s\n", res.result_int(),
                 static_cast<int>(range.size()), range.data());
    std::abort();
  }
  const auto& body = res.body();
  auto file_size = std::filesystem::file_size(*w.engine->wav_path());
  if (body.file && body.length > 0 && body.offset + body.length > file_size) std::abort();
  if (res[bhttp::field::content_length] != std::to_string(http::AnswerBody::size(body)))
    std::abort();
  return 0;
}
