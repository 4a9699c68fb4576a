/*
 * Builds HTTP answers: JSON bodies, errors, and files sent whole or by byte range. Successful JSON
 * answers are marked as not to be stored, while error answers get no caching headers here. File
 * answers take ownership of an open file and hand it to the response body with an offset and a
 * length, so its contents are not read here. The number writers append JSON text straight to the
 * caller's string, without building a JSON tree first.
 */
#include "http/answers.h"

#include <cmath>
#include <stdexcept>

#include "http/byte_range.h"

namespace barkline::http {

void no_cache(Response& res) {
  res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
  res.set(bhttp::field::pragma, "no-cache");
}

// Lets a client keep a copy but makes it ask again before using it, whereas no_cache forbids
// keeping one.
void revalidate(Response& res) {
  res.set(bhttp::field::cache_control, "no-cache");
}

std::string compact(const ojson& value) {
  // Invalid UTF-8 in a string becomes the replacement character; the library's default would throw
  // instead.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Response json_ok(const Request& req, std::string body) {
  auto res = json_answer(req.version(), bhttp::status::ok, std::move(body));
  no_cache(res);
  return res;
}

Response json_ok(const Request& req, std::shared_ptr<const std::string> body) {
  auto res = json_answer(req.version(), bhttp::status::ok, std::move(body));
  no_cache(res);
  return res;
}

Response json_ok(const Request& req, const ojson& body) {
  return json_ok(req, compact(body));
}

Response error_answer(const Request& req, bhttp::status status, std::string_view message) {
  return error_answer(req.version(), status, message);
}

Response error_answer(unsigned version, bhttp::status status, std::string_view message) {
  return json_answer(version, status, compact(ojson{{"error", std::string(message)}}));
}

Response bad_request(const Request& req, std::string_view message) {
  return error_answer(req, bhttp::status::bad_request, message);
}

Response not_found(const Request& req) {
  return not_found_answer(req.version());
}

bool open_existing(const std::filesystem::path& path, beast::file_posix& file) {
  beast::error_code ec;
  file.open(path.c_str(), beast::file_mode::scan, ec);
  // Only a missing file is an ordinary false. Other failures, such as denied permission, throw.
  if (ec == beast::errc::no_such_file_or_directory) return false;
  if (ec) throw std::runtime_error("open " + path.string() + ": " + ec.message());
  return true;
}

beast::file_posix file_of(int fd) {
  beast::file_posix f;
  // The returned object now owns fd and closes it when destroyed, so the caller must not close it
  // as well.
  f.native_handle(fd);
  return f;
}

std::uint64_t size_of(beast::file_posix& file) {
  beast::error_code ec;
  auto size = file.size(ec);
  if (ec) throw std::runtime_error("size: " + ec.message());
  return size;
}

Response whole_file(const Request& req, beast::file_posix file, std::string_view type) {
  Response res{bhttp::status::ok, req.version()};
  res.set(bhttp::field::content_type, type);
  const auto size = size_of(file);
  res.body().set_file(std::move(file), 0, size);
  return res;
}

// Serves the span the Range header selects, with `head` standing in for the file's first bytes.
// `total` is the caller's figure and is not compared with the file's size here, so the file must
// hold the bytes it promises.
Response ranged_file(const Request& req, beast::file_posix file, std::uint64_t total,
                     std::string_view type, std::string_view head) {
  std::optional<std::string_view> range;
  if (auto it = req.find(bhttp::field::range); it != req.end() && !it->value().empty())
    range = std::string_view(it->value().data(), it->value().size());
  const ByteSpan span = select_span(range, total);

  Response res{span.partial ? bhttp::status::partial_content : bhttp::status::ok, req.version()};
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::accept_ranges, "bytes");
  res.set(bhttp::field::cache_control, "no-store");
  if (span.partial) {
    res.set(bhttp::field::content_range, "bytes " + std::to_string(span.start) + "-" +
                                             std::to_string(span.end) + "/" +
                                             std::to_string(total));
  }
  if (span.length > 0) {
    auto start = static_cast<std::uint64_t>(span.start);
    std::uint64_t length = span.length;
    std::string replaced;
    // With a head of 44 bytes and a span of bytes 10 to 99, start is 10 and length 90. Then upto
    // is 44, so 34 bytes come from head and the file supplies the other 56 from offset 44. The
    // minimum covers a span that ends inside head, which leaves a file length of 0.
    if (start < head.size()) {
      auto upto = std::min<std::uint64_t>(head.size(), start + length);
      replaced.assign(head.data() + start, upto - start);
      length -= upto - start;
      start = upto;
    }
    res.body().set_file(std::move(file), start, length);
    res.body().head = std::move(replaced);
  }
  return res;
}

void put_number(std::string& out, double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating null, so the length comes from the end it returns.
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void put_round4(std::string& out, double v) {
  // The negated test also catches NaN. Below 1e9 the scaled value stays under 1e13, well within
  // what llround can return.
  if (!(v >= 0.0 && v < 1e9)) return put_number(out, v);
  const auto k = static_cast<std::uint64_t>(std::llround(v * 10000.0));
  // The short form is used only when it reads back as the same double: 0.1234 gives k = 1234 and
  // passes, while 0.12345 fails and is written in full.
  if (static_cast<double>(k) / 10000.0 != v) return put_number(out, v);
  out += std::to_string(k / 10000);
  out += '.';
  std::uint64_t frac = k % 10000;
  if (frac == 0) {
    out += '0';
    return;
  }
  char digits[4];
  // Filling from the right keeps leading zeros: 3.05 gives k = 30500 and frac = 500, hence the
  // digits 0500, and dropping the trailing zeros leaves "3.05". The trimming stops in time because
  // frac is not zero here.
  for (int i = 3; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  int n = 4;
  while (digits[n - 1] == '0') --n;
  out.append(digits, static_cast<std::size_t>(n));
}

void put_numbers(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    put_round4(out, values[i]);
  }
  out += ']';
}

}  // namespace barkline::http
