#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fileio.h"

namespace barkline::audio {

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

namespace {

// A new file that appears under its name with its header already in it, so
// a crash never leaves an audio.wav too short to be a WAV file. Gives -1
// where the file system cannot make unnamed files (the caller falls back).
int create_with_header(const std::filesystem::path& path, const std::array<std::uint8_t, 44>& h) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!write_all(fd, h.data(), h.size()) ||
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool WavFile::open(const std::filesystem::path& path, std::uint32_t rate, std::string& error) {
  close();
  auto h = wav_header(0, rate);
  int fd = create_with_header(path, h);
  if (fd < 0) {
    bool made = true;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      error = path.string() + ": " + std::strerror(errno);
      return false;
    }
    std::size_t written = 0;
    if (!write_all(fd, h.data(), h.size(), written)) {
      error = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      // A file too short to be a WAV (a full disk) would be listed as a part.
      if (made) ::unlink(path.c_str());
      return false;
    }
  }
  fd_ = fd;
  rate_ = rate;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  buffer_at_ = data_bytes_ = on_disk_ = 0;
  return true;
}

void WavFile::swap(WavFile& other) noexcept {
  std::swap(fd_, other.fd_);
  buffer_.swap(other.buffer_);
  std::swap(buffer_at_, other.buffer_at_);
  std::swap(data_bytes_, other.data_bytes_);
  std::swap(on_disk_, other.on_disk_);
  std::swap(rate_, other.rate_);
}

bool WavFile::flush(std::string& error) {
  if (fd_ < 0) return false;
  if (buffer_.empty()) return true;
  std::size_t written = 0;
  // After a gap the write lands past the end of the file: the kernel leaves
  // a hole there, which reads as silence.
  bool ok = ::lseek(fd_, static_cast<off_t>(44 + buffer_at_), SEEK_SET) >= 0 &&
            write_all(fd_, buffer_.data(), buffer_.size(), written);
  if (!ok) {
    error = std::strerror(errno);
    // Cut a partial write (and an extension over a gap) back, so the file
    // ends on the last whole write; these bytes join the gap.
    if (::ftruncate(fd_, static_cast<off_t>(44 + on_disk_)) != 0) {
      // The write's own error is the one to report.
    }
    buffer_at_ += buffer_.size();
    buffer_.clear();
    return false;
  }
  buffer_at_ += buffer_.size();
  on_disk_ = buffer_at_;
  buffer_.clear();
  return true;
}

bool WavFile::append(const void* data, std::size_t len, std::string& error) {
  if (fd_ < 0) return false;
  auto p = static_cast<const std::uint8_t*>(data);
  bool ok = true;
  if (buffer_.size() + len > kBufferSize) ok = flush(error);
  buffer_.insert(buffer_.end(), p, p + len);
  data_bytes_ += len;
  if (!ok) {
    // These bytes would follow lost ones; they are lost with them.
    buffer_at_ += buffer_.size();
    buffer_.clear();
    return false;
  }
  if (buffer_.size() >= kBufferSize) return flush(error);
  return true;
}

void WavFile::skip(std::size_t len) {
  if (fd_ < 0) return;
  std::string ignored;
  flush(ignored);
  buffer_at_ += len;
  data_bytes_ += len;
}

void WavFile::update_header() {
  if (fd_ < 0) return;
  std::string ignored;
  flush(ignored);
  // Only what the operating system holds is ever declared; both sizes go in
  // one write, so a crash never leaves one of them new and the other old.
  auto declared = static_cast<std::uint32_t>(std::min<std::uint64_t>(on_disk_, kMaxWavData));
  auto h = wav_header(declared, rate_);
  if (::pwrite(fd_, h.data() + 4, 40, 4) != 40) {
    // The header keeps its older sizes; the next refresh tries again.
  }
}

void WavFile::close() {
  if (fd_ < 0) return;
  std::string ignored;
  flush(ignored);
  // Extending the size takes no space, so this works on a full disk too.
  if (data_bytes_ > on_disk_ && ::ftruncate(fd_, static_cast<off_t>(44 + data_bytes_)) == 0)
    on_disk_ = buffer_at_ = data_bytes_;
  update_header();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace barkline::audio
