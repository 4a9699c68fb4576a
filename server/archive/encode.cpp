/*
 * Compresses WAV parts through a GStreamer pipeline and checks the result by decoding it again.
 * encode_parts feeds the samples in by hand, waits for the end of the stream, closes and syncs the
 * file, then compares its length as given by decoded_seconds with what went in. One deadline, set
 * from the length of the audio, governs the waits while encoding. Failures come back as text, and
 * the Pipeline owner stops and frees the elements on every early return.
 */
#include "archive/encode.h"

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/run_layout.h"

namespace barkline::archive {

namespace {

// Added to the audio's length, so that a very short recording still has time for start-up and the
// check.
constexpr double kGraceSeconds = 60;
// Equal to max-bytes in the appsrc description in encode_parts; change both together.
constexpr guint64 kMaxQueued = 262144;  // bytes waiting in the encoder's source

void init_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// GStreamer wants an element in the NULL state before its last reference goes. That change also
// stops the streaming threads and closes the files.
struct Unref {
  void operator()(GstElement* e) const {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_object_unref(e);
  }
};
using Pipeline = std::unique_ptr<GstElement, Unref>;

Pipeline launch(const char* description, std::string& error) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(description, &err);
  // The parser can return an element together with an error; that counts as failure too, and the
  // partial pipeline is released.
  if (err) {
    error = err->message;
    g_error_free(err);
    if (p) gst_object_unref(p);
    return nullptr;
  }
  return Pipeline(p);
}

GstElement* child(GstElement* bin, const char* name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
  // The lookup returned a reference of its own, dropped here so callers need not. The pointer is
  // therefore good only while the pipeline lives.
  if (e) gst_object_unref(e);  // the bin keeps it alive
  return e;
}

using Clock = std::chrono::steady_clock;

GstClockTime left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  // GstClockTime is unsigned: a negative remainder would become an enormous wait. Zero makes the
  // wait return at once.
  return left.count() > 0 ? static_cast<GstClockTime>(left.count()) : 0;
}

// The text of an error message on the pipeline's bus, if one came (without
// waiting for one).
std::optional<std::string> bus_error(GstElement* pipeline) {
  std::optional<std::string> out;
  GstBus* bus = gst_element_get_bus(pipeline);
  // Popping with a filter discards the other messages ahead of the match, an end-of-stream message
  // included. encode_parts therefore calls this only before it signals the end.
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    out = err ? err->message : "stream error";
    if (err) g_error_free(err);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return out;
}

// Waits for the end of the stream until `deadline`; false with `error` on an
// error message or when it does not come in time.
bool wait_eos(GstElement* pipeline, Clock::time_point deadline, std::string& error) {
  GstBus* bus = gst_element_get_bus(pipeline);
  // The end-of-stream message reaches the bus only when the sink has received everything, so
  // success means the last bytes were handed to the file. A null message means the time ran out.
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, left_until(deadline), static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (!msg) error = "the encoder did not finish in time";
  if (msg && !ok) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    error = err ? err->message : "stream error";
    if (err) g_error_free(err);
  }
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  return ok;
}

// Audio size judged by the file's length, not by the sizes in its header. An unreadable or
// header-only file counts as 0, and an odd last byte is dropped: 1001 bytes after the header give
// 1000.
std::uint64_t data_bytes(const fs::path& wav) {
  std::error_code ec;
  auto size = fs::file_size(wav, ec);
  if (ec || size <= kWavHeaderBytes) return 0;
  return (size - kWavHeaderBytes) & ~std::uint64_t{1};
}

bool sync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

const char* compressed_name(Format f) {
  return f == Format::Opus ? kOpusAudio : kFlacAudio;
}
const char* media_type(Format f) {
  return f == Format::Opus ? "audio/ogg" : "audio/flac";
}

std::optional<double> decoded_seconds(const fs::path& file, std::string& error,
                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  init_gst();
  // The forced format makes every sample two bytes, which the count below relies on; the rate is
  // left as decoded. sync=false lets decoding run at full speed rather than at playback speed.
  Pipeline p = launch(
      "filesrc name=src ! decodebin ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! "
      "appsink name=sink sync=false",
      error);
  if (!p) return std::nullopt;
  // Set as a property rather than written into the description, where spaces or quotes in a path
  // would be parsed as syntax.
  g_object_set(child(p.get(), "src"), "location", file.c_str(), nullptr);
  GstAppSink* sink = GST_APP_SINK(child(p.get(), "sink"));
  if (gst_element_set_state(p.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "cannot decode " + file.string();
    return std::nullopt;
  }
  std::uint64_t samples = 0;
  int rate = 0;
  // An error upstream (a file that is not audio) never reaches the sink as
  // the end of the stream: the bus is watched as well, and the clock.
  constexpr GstClockTime kStep = 100 * GST_MSECOND;
  for (;;) {
    if (GstSample* s = gst_app_sink_try_pull_sample(sink, kStep)) {
      if (GstCaps* caps = gst_sample_get_caps(s)) {
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
      }
      // Bytes to mono samples: 96000 bytes are 48000 samples, one second at a rate of 48000.
      if (GstBuffer* b = gst_sample_get_buffer(s)) samples += gst_buffer_get_size(b) / 2;
      gst_sample_unref(s);
      continue;
    }
    // A pull that returns nothing means either the end or just an empty 100 ms step, so the end is
    // tested first, then errors, then the time.
    if (gst_app_sink_is_eos(sink)) break;
    if (auto e = bus_error(p.get())) {
      error = "decoding " + file.string() + " stopped early: " + *e;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      error = "decoding " + file.string() + " did not finish in time";
      return std::nullopt;
    }
  }
  // Still 0 when no sample brought a format; this also keeps the division below from dividing by
  // zero.
  if (rate <= 0) {
    error = file.string() + " holds no audio";
    return std::nullopt;
  }
  return static_cast<double>(samples) / rate;
}

EncodeResult encode_parts(const std::vector<fs::path>& parts, const fs::path& out, Format format,
                          int opus_bitrate) {
  init_gst();
  EncodeResult r;
  std::uint64_t total = 0;
  for (const auto& part : parts) total += data_bytes(part);
  if (total == 0) {
    r.error = "no audio to compress";
    return r;
  }
  // Every wait below ends by this time: encoding and decoding back take far
  // less than the audio lasts, at any priority.
  const double seconds = static_cast<double>(total / kRecordSampleBytes) / RECORD_RATE;
  // An hour of audio gets 3660 s in all, shared by encoding and the decoding check.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(kGraceSeconds + seconds));
  std::string description =
      "appsrc name=src format=time max-bytes=262144 "
      "caps=audio/x-raw,format=S16LE,rate=" +
      std::to_string(RECORD_RATE) + ",channels=1,layout=interleaved ! ";
  if (format == Format::Opus) {
    // Resampled first because Opus takes only a few fixed rates, 24000 among them. FLAC keeps the
    // recording's own rate.
    description +=
        "audioconvert ! audioresample ! audio/x-raw,rate=24000 ! opusenc name=enc "
        "bitrate-type=vbr ! oggmux ! filesink name=sink";
  } else {
    description += "audioconvert ! flacenc ! filesink name=sink";
  }
  Pipeline p = launch(description.c_str(), r.error);
  if (!p) return r;
  // Only the Opus description has an element named "enc".
  if (format == Format::Opus) g_object_set(child(p.get(), "enc"), "bitrate", opus_bitrate, nullptr);
  g_object_set(child(p.get(), "sink"), "location", out.c_str(), nullptr);
  GstAppSrc* src = GST_APP_SRC(child(p.get(), "src"));
  if (gst_element_set_state(p.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    r.error = "cannot write " + out.string();
    return r;
  }

  constexpr std::size_t kChunk = RECORD_RATE * kRecordSampleBytes;  // one second
  std::uint64_t samples = 0;
  // Turns false once the source refuses a buffer; the remaining audio is then skipped and wait_eos
  // decides the outcome.
  bool pushing = true;
  for (const auto& part : parts) {
    std::ifstream in(part, std::ios::binary);
    if (!in) {
      r.error = "cannot read " + part.string();
      return r;
    }
    // Each part's header is skipped, so the samples of consecutive parts join without a gap.
    in.seekg(kWavHeaderBytes);
    std::uint64_t left = data_bytes(part);
    while (pushing && left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      GstBuffer* buf = gst_buffer_new_allocate(nullptr, n, nullptr);
      GstMapInfo map;
      gst_buffer_map(buf, &map, GST_MAP_WRITE);
      in.read(reinterpret_cast<char*>(map.data), static_cast<std::streamsize>(n));
      // A short read is cut to whole samples.
      std::size_t got = static_cast<std::size_t>(in.gcount()) & ~std::size_t{1};
      gst_buffer_unmap(buf, &map);
      if (got == 0) {
        gst_buffer_unref(buf);
        break;  // the file shrank under us: take what was there
      }
      // Without this, a short read would send the unfilled rest of the buffer as sound.
      gst_buffer_set_size(buf, static_cast<gssize>(got));
      // `samples` runs on across parts, so the second part's timestamps start where the first
      // ended. The scaling helper avoids overflow in the multiplication by a billion.
      GST_BUFFER_PTS(buf) = gst_util_uint64_scale(samples, GST_SECOND, RECORD_RATE);
      GST_BUFFER_DURATION(buf) = gst_util_uint64_scale(got / 2, GST_SECOND, RECORD_RATE);
      samples += got / 2;
      left -= got;
      // The source does not block: the wait for room is ours, bounded and
      // ended by an error downstream.
      while (gst_app_src_get_current_level_bytes(src) >= kMaxQueued) {
        if (auto e = bus_error(p.get())) {
          // Not pushed yet, so the buffer is still ours to release.
          gst_buffer_unref(buf);
          r.error = *e;
          return r;
        }
        if (Clock::now() >= deadline) {
          gst_buffer_unref(buf);
          r.error = "the encoder did not take the audio in time";
          return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The push takes ownership of the buffer even when it fails; it must not be touched
      // afterwards.
      pushing = gst_app_src_push_buffer(src, buf) == GST_FLOW_OK;
    }
  }
  // Makes the encoder and muxer flush what they still hold; without it wait_eos would only time
  // out.
  gst_app_src_end_of_stream(src);
  if (!wait_eos(p.get(), deadline, r.error)) return r;
  // Shuts the pipeline down, closing the output, before the file is synced and read back.
  p.reset();
  // Counts the samples actually read, not the sizes summed at the start, so a part that shrank
  // does not fail the comparison.
  r.seconds_in = static_cast<double>(samples) / RECORD_RATE;

  if (!sync_file(out)) {
    r.error = out.string() + ": " + std::strerror(errno);
    return r;
  }
  // The check gets what is left of the deadline, but at least one second.
  auto decoded = decoded_seconds(
      out, r.error,
      std::max(std::chrono::milliseconds(1000),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  if (!decoded) return r;
  r.seconds_out = *decoded;
  // Encoders pad or trim a few milliseconds at the ends; a cut-short file
  // misses far more.
  if (std::fabs(r.seconds_out - r.seconds_in) > std::max(0.25, r.seconds_in * 0.001)) {
    // The allowance is 0.25 s up to 250 s of audio and a thousandth beyond: 3.6 s for an hour.
    r.error = "the compressed file holds " + std::to_string(r.seconds_out) + " s of " +
              std::to_string(r.seconds_in) + " s";
    return r;
  }
  // Set only here. After a failure, whatever was written stays in `out` for the caller to clear.
  r.ok = true;
  return r;
}

}  // namespace barkline::archive
