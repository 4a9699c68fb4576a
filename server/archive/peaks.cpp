#include "archive/peaks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "archive/runs.h"
#include "audio/meter.h"
#include "core/fileio.h"

namespace barkline::archive {

namespace {

// "BLPK", version (u32), level (f64), camera rate (f64), count (u64), then
// one little-endian f32 per history value.
constexpr char kMagic[4] = {'B', 'L', 'P', 'K'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeader = 32;

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the service runs on little-endian machines
  out.append(b, sizeof(T));
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Reads exactly `n` bytes at `offset`.
bool read_at(int fd, char* out, std::size_t n, off_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// The header of the run's peaks file, read through `fd` (opened without
// following links, as every path under a run is).
std::optional<std::string> read_header(int fd, std::uint64_t& count) {
  std::string h(kHeader, '\0');
  if (!read_at(fd, h.data(), kHeader, 0)) return std::nullopt;
  if (std::memcmp(h.data(), kMagic, 4) != 0 || get<std::uint32_t>(&h[4]) != kVersion)
    return std::nullopt;
  count = get<std::uint64_t>(&h[24]);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (count > (size - kHeader) / 4 || size != kHeader + count * 4) return std::nullopt;
  return h;
}

// The run's peaks file, open for reading; closed when it goes.
struct PeaksFile {
  explicit PeaksFile(const fs::path& run) : fd(open_in_run(run, kPeaksFile)) {}
  ~PeaksFile() {
    if (fd >= 0) ::close(fd);
  }
  PeaksFile(const PeaksFile&) = delete;
  PeaksFile& operator=(const PeaksFile&) = delete;
  int fd;
};

}  // namespace

bool write_peaks(const fs::path& run, const Peaks& peaks, std::string& error) {
  std::string data;
  data.reserve(kHeader + peaks.history.size() * 4);
  data.append(kMagic, 4);
  put<std::uint32_t>(data, kVersion);
  put<double>(data, peaks.level);
  put<double>(data, peaks.camera_fps);
  put<std::uint64_t>(data, peaks.history.size());
  for (double v : peaks.history) put<float>(data, static_cast<float>(v));

  // A link left in the file's place is replaced, not written through.
  if (auto ec = replace_file(run / kPeaksFile, data)) {
    error = (run / kPeaksFile).string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::optional<std::size_t> peaks_count(const fs::path& run) {
  PeaksFile file(run);
  std::uint64_t count = 0;
  if (file.fd < 0 || !read_header(file.fd, count)) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<Peaks> read_peaks(const fs::path& run) {
  PeaksFile file(run);
  std::uint64_t count = 0;
  if (file.fd < 0) return std::nullopt;
  auto header = read_header(file.fd, count);
  if (!header) return std::nullopt;
  std::string body(kHeader + count * 4, '\0');
  if (!read_at(file.fd, body.data(), body.size(), 0)) return std::nullopt;
  if (body.compare(0, kHeader, *header) != 0) return std::nullopt;  // rewritten meanwhile
  Peaks p;
  p.level = get<double>(&body[8]);
  p.camera_fps = get<double>(&body[16]);
  p.history.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) p.history.push_back(get<float>(&body[kHeader + i * 4]));
  return p;
}

Peaks peaks_from_wav(const std::vector<fs::path>& parts, double camera_fps) {
  constexpr std::size_t kBlock = 512;  // recorded samples of one 1024-frame block
  constexpr std::uint64_t kBucket = kBucketRecordSamples;
  Peaks p;
  p.camera_fps = camera_fps;
  audio::PeakBuckets bucket;
  std::vector<std::int16_t> pcm(kBlock * 64);
  float block[kBlock];
  for (const auto& part : parts) {
    std::ifstream in(part, std::ios::binary);
    in.seekg(kWavHeaderBytes);
    std::size_t pending = 0;  // samples of a block carried between reads
    while (in) {
      in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
      std::size_t n = static_cast<std::size_t>(in.gcount()) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        block[pending++] = static_cast<float>(pcm[i]) / 32767.0f;
        if (pending == kBlock) {
          p.level = audio::block_rms(block, kBlock);
          bucket.add(p.level, kBlock, kBucket, p.history);
          pending = 0;
        }
      }
    }
    if (pending > 0) {
      p.level = audio::block_rms(block, pending);
      bucket.add(p.level, pending, kBucket, p.history);
    }
  }
  return p;
}

}  // namespace barkline::archive
