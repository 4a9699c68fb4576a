#pragma once

// The pieces every route's answer is made of: the cache header sets, the
// error answers with their one body shape, whole files and files with a
// byte range, and the JSON writers. Routes only pick what to say.

#include <boost/beast/core/file_posix.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace barkline::http {

using ojson = nlohmann::ordered_json;

// An answer that is out of date at once (the readings, the live picture).
void no_cache(Response& res);
// An answer the browser asks about again before each use (the page).
void revalidate(Response& res);

// Compact UTF-8 with non-ASCII characters as they are; a name with broken
// UTF-8 (a device's, say) must not fail the whole answer.
std::string compact(const ojson& value);

// 200 with a JSON body, never cached.
Response json_ok(const Request& req, std::string body);
Response json_ok(const Request& req, std::shared_ptr<const std::string> body);
Response json_ok(const Request& req, const ojson& body);

// The routes' own errors: {"error": message}, without cache headers. The
// form with the HTTP version is for an answer sent after its request is gone.
Response error_answer(const Request& req, bhttp::status status, std::string_view message);
Response error_answer(unsigned version, bhttp::status status, std::string_view message);
Response bad_request(const Request& req, std::string_view message);
// Anything not there (a run, a part, a photo, a static file) is answered as
// the server answers a path it does not know, so the two cannot be told apart.
Response not_found(const Request& req);

// Opens `path` for reading; false when there is no such file. Other
// failures (a folder in its place, no permission) are the handler's error.
bool open_existing(const std::filesystem::path& path, beast::file_posix& file);
// A file opened from a descriptor the caller got (a run's file, say).
beast::file_posix file_of(int fd);
std::uint64_t size_of(beast::file_posix& file);

// 200 with the whole file, of media type `type`, and no further headers.
Response whole_file(const Request& req, beast::file_posix file, std::string_view type);
// The file of `total` bytes with at most one byte range, as the Range header
// asks: 200 or 206 with Content-Range, Accept-Ranges "bytes" and
// Cache-Control "no-store". `head`, when given, is sent in place of the
// file's first head.size() bytes (a header the file itself has not caught
// up with yet).
Response ranged_file(const Request& req, beast::file_posix file, std::uint64_t total,
                     std::string_view type, std::string_view head = {});

// A JSON number written by the JSON library's own number writer (the same
// bytes as a dump), without building a JSON value for each of thousands.
void put_number(std::string& out, double v);
// A value already rounded to 4 places, as the number writer would put it
// (its shortest form is the decimal itself), several times faster; anything
// else goes to the number writer.
void put_round4(std::string& out, double v);
// An array of values rounded to 4 places.
void put_numbers(std::string& out, const std::vector<double>& values);

}  // namespace barkline::http
