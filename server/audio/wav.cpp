#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fileio.h"

namespace barkline {

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::array<std::uint8_t, 44> wav_header(std::uint32_t data_len, std::uint32_t rate,
                                        std::uint16_t channels, std::uint16_t bits) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], 36 + data_len);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);
  put16(&h[22], channels);
  put32(&h[24], rate);
  put32(&h[28], rate * channels * bits / 8);
  put16(&h[32], static_cast<std::uint16_t>(channels * bits / 8));
  put16(&h[34], bits);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], data_len);
  return h;
}

bool WavFile::open(const std::filesystem::path& path, std::uint32_t rate, std::string& error) {
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  auto h = wav_header(0, rate);
  std::size_t written = 0;
  if (!write_all(fd, h.data(), h.size(), written)) {
    error = path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  data_bytes_ = on_disk_ = 0;
  return true;
}

bool WavFile::flush(std::string& error) {
  if (buffer_.empty()) return true;
  std::size_t written = 0;
  bool ok = write_all(fd_, buffer_.data(), buffer_.size(), written);
  if (!ok) {
    error = std::strerror(errno);
    // Cut a partial write back so the file ends on whole writes and the
    // samples after a later successful write stay aligned.
    if (written > 0 && ::ftruncate(fd_, static_cast<off_t>(44 + on_disk_)) == 0) written = 0;
    ::lseek(fd_, static_cast<off_t>(44 + on_disk_ + written), SEEK_SET);
    on_disk_ += written;
    data_bytes_ = on_disk_;
    buffer_.clear();
    return false;
  }
  on_disk_ += written;
  buffer_.clear();
  return true;
}

bool WavFile::append(const void* data, std::size_t len, std::string& error) {
  if (fd_ < 0) return false;
  auto p = static_cast<const std::uint8_t*>(data);
  if (buffer_.size() + len > kBufferSize && !flush(error)) {
    return false;
  }
  buffer_.insert(buffer_.end(), p, p + len);
  data_bytes_ += len;
  if (buffer_.size() >= kBufferSize) return flush(error);
  return true;
}

bool WavFile::skip(std::uint64_t len) {
  if (fd_ < 0) return false;
  std::string ignored;
  if (!flush(ignored)) return false;
  const auto end = static_cast<off_t>(44 + on_disk_ + len);
  if (::ftruncate(fd_, end) != 0 || ::lseek(fd_, end, SEEK_SET) != end) {
    ::ftruncate(fd_, static_cast<off_t>(44 + on_disk_));
    ::lseek(fd_, static_cast<off_t>(44 + on_disk_), SEEK_SET);
    return false;
  }
  on_disk_ += len;
  data_bytes_ += len;
  return true;
}

void WavFile::update_header() {
  if (fd_ < 0) return;
  std::string ignored;
  flush(ignored);
  std::uint8_t v[4];
  // Only what the operating system holds is ever declared.
  auto declared = static_cast<std::uint32_t>(std::min<std::uint64_t>(on_disk_, kMaxWavData));
  put32(v, 36 + declared);
  if (::pwrite(fd_, v, 4, 4) != 4) return;
  put32(v, declared);
  (void)::pwrite(fd_, v, 4, 40);
}

void WavFile::close() {
  if (fd_ < 0) return;
  update_header();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace barkline
