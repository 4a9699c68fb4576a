#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace barkline::http {

namespace beast = boost::beast;

// A response body that is either a text held in memory (its own, or a kept
// text shared by every answer that sends it, never copied per request) or a
// span of a file read in bounded pieces while it is sent, so a recording of
// hours never sits in memory at once.
struct AnswerBody {
  struct value_type {
    std::string text;
    std::shared_ptr<const std::string> shared;  // sent instead of `text` when set
    std::optional<beast::file_posix> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // bytes of the file to send
    std::string head;          // sent before the file's bytes

    // Sends `length` bytes of `f` starting at `start`.
    void set_file(beast::file_posix&& f, std::uint64_t start, std::uint64_t len) {
      file.emplace(std::move(f));
      offset = start;
      length = len;
      text.clear();
      shared.reset();
    }
    // Sends `kept` as it is.
    void set_shared(std::shared_ptr<const std::string> kept) {
      shared = std::move(kept);
      text.clear();
    }
    // The text to send (not a file's).
    std::string_view view() const { return shared ? std::string_view(*shared) : text; }
  };

  static std::uint64_t size(const value_type& v) {
    return v.file ? v.head.size() + v.length : v.view().size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(beast::http::header<isRequest, Fields>&, value_type& v) : body_(v) {}

    void init(beast::error_code& ec) {
      ec = {};
      if (body_.file) {
        pos_ = body_.offset;
        remain_ = body_.length;
        body_.file->seek(pos_, ec);
      }
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_.file) {
        if (sent_text_) return boost::none;
        sent_text_ = true;
        const std::string_view text = body_.view();
        return std::make_pair(const_buffers_type(text.data(), text.size()), false);
      }
      if (!sent_text_ && !body_.head.empty()) {
        sent_text_ = true;
        return std::make_pair(const_buffers_type(body_.head.data(), body_.head.size()),
                              remain_ > 0);
      }
      if (remain_ == 0) return boost::none;
      if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kPiece);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, kPiece));
      std::size_t n = body_.file->read(buf_.get(), want, ec);
      if (ec) return boost::none;
      if (n == 0) {
        // The file shrank under us: the promised length cannot be kept.
        ec = beast::http::error::short_read;
        return boost::none;
      }
      remain_ -= n;
      return std::make_pair(const_buffers_type(buf_.get(), n), remain_ > 0);
    }

   private:
    value_type& body_;
    bool sent_text_ = false;
    std::uint64_t pos_ = 0;
    std::uint64_t remain_ = 0;
    // Only file bodies need it; a text answer stays small.
    static constexpr std::size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> buf_;
  };
};

using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<AnswerBody>;

}  // namespace barkline::http
