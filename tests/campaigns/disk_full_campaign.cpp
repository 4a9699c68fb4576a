// Full disk: the archive lies on a small file system (a tmpfs, mounted in a
// mount namespace of this program's own, so nothing outlives it) that the
// recording fills. While it is full: one log line, metering and the page go
// on, and the WAV file is valid up to its last whole write. A config save on
// a full disk (the support folder on a second small tmpfs) keeps the old
// file. Once space is free, recording resumes in the same run, and the file
// stays aligned with the waveform: what was lost is silence, and every
// sample after it is the one the microphone gave at that moment. Parts are
// sized so that the recording moves on to its next file in the middle of
// the first full stretch (and later ones, as it happens): the new part
// waits for space, and its start keeps true time.
//
//   disk_full_campaign [--full-seconds 60] [--rounds 3]

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "campaign.h"
#include "temp_dir.h"

using namespace campaigns_test;
using json = nlohmann::json;

namespace {

// Fills the file system that holds `file` to the last byte.
void fill(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  static const std::vector<char> chunk(64 * 1024, 'x');
  std::size_t size = chunk.size();
  while (size > 0) {
    ssize_t n = ::write(fd, chunk.data(), size);
    if (n <= 0) size /= 2;  // full at this size: try smaller pieces for the last pages
  }
  ::close(fd);
}

// The WAV parts of a run folder in recording order: audio.wav, audio-2.wav, …
std::vector<fs::path> parts_of(const fs::path& run) {
  std::vector<fs::path> out;
  for (int n = 1;; ++n) {
    fs::path p = run / (n == 1 ? std::string("audio.wav") : "audio-" + std::to_string(n) + ".wav");
    std::error_code ec;
    if (!fs::exists(p, ec)) return out;
    out.push_back(p);
  }
}

// The parts laid end to end, each at the sum of the earlier parts' sizes.
WavOnDisk joined(const std::vector<fs::path>& parts) {
  WavOnDisk all;
  for (auto& p : parts) {
    auto w = read_wav(p);
    all.samples.insert(all.samples.end(), w.samples.begin(), w.samples.end());
    all.data_size += w.data_size;
    all.file_size += w.file_size;
  }
  return all;
}

// Everything the recording says over its declared data: the index of the
// first sample that is not silence, and, relative to it, whether every
// non-silent sample is the fed signal at its moment in time.
struct Alignment {
  std::size_t first = 0, silent_after_start = 0, mismatches = 0;
  long offset = -1;
};
Alignment check_alignment(const WavOnDisk& w, const std::vector<float>& signal) {
  std::vector<int16_t> pcm;
  for (float s : signal) pcm.push_back(static_cast<int16_t>(s * 32767.0f));
  Alignment a;
  const auto& rec = w.samples;
  while (a.first < rec.size() && rec[a.first] == 0) ++a.first;  // device warm-up
  if (a.first + 64 >= rec.size()) return a;
  const std::size_t p = pcm.size();
  for (std::size_t k = 0; k < p && a.offset < 0; ++k) {
    bool ok = true;
    for (std::size_t j = 0; j < 64 && ok; ++j) ok = rec[a.first + j] == pcm[(k + 2 * j) % p];
    if (ok) a.offset = static_cast<long>(k);
  }
  if (a.offset < 0) return a;
  for (std::size_t j = a.first; j < rec.size(); ++j) {
    if (rec[j] == 0) {
      ++a.silent_after_start;
      continue;
    }
    a.mismatches += rec[j] != pcm[(static_cast<std::size_t>(a.offset) + 2 * (j - a.first)) % p];
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const long full_seconds = option(argc, argv, "full-seconds", 60);
  const long rounds = option(argc, argv, "rounds", 3);
  std::printf("disk-full campaign: %ld rounds, each full for %ld s\n", rounds, full_seconds);
  signal(SIGPIPE, SIG_IGN);

  TempDir tmp;
  Rig rig(tmp.path);
  Verdict v;
  // Small file systems, private to this program and its children; taken
  // down before the folder that holds them is removed.
  fs::create_directories(rig.archive());
  fs::create_directories(rig.support());
  struct Mounts {
    std::vector<fs::path> points;
    ~Mounts() {
      for (auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
    }
  } mounts;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    std::printf("SKIP: no mount namespace of our own here (%s)\n", std::strerror(errno));
    return kSkip;
  }
  for (auto& [point, size] : {std::pair{rig.archive(), "size=4m"}, {rig.support(), "size=256k"}}) {
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, size) != 0) {
      std::printf("SKIP: cannot mount a small file system here (%s)\n", std::strerror(errno));
      return kSkip;
    }
    mounts.points.push_back(point);
  }
  // No free-space floor: this campaign is about the writes that fail once
  // the disk is full, which the floor would otherwise hold off. No
  // compression either: the WAV parts are what it reads after the stop.
  const std::string config_before =
      "{\n  \"label\": \"Full\",\n  \"min_free_gb\": 0,\n  \"compress_audio\": false\n}";
  { std::ofstream(rig.support() / "config.json") << config_before; }
  rig.env["FENROW_FPS"] = "1";
  // The first part ends halfway through the first full stretch (which
  // begins at about one second of audio).
  const double part_seconds = 1.0 + static_cast<double>(full_seconds) / 2;
  rig.env["FENROW_WAV_PART_BYTES"] =
      std::to_string(static_cast<std::uint64_t>(part_seconds * 44100.0));

  auto fenrow = rig.start();
  if (!fenrow->wait_for_output("[capture] started", 30s) || !wait_for_port(rig.port, 10s)) {
    v.fail("fenrow did not start: " + fenrow->output());
    return v.finish("disk-full campaign");
  }
  Http http(rig.port);
  auto levels = [&]() -> json {
    auto a = http.get("/api/levels");
    if (!a || a->status != 200) return json();
    return json::parse(a->body, nullptr, false);
  };
  // The run folder: the only folder beside the archive's lock file.
  fs::path run;
  for (auto& e : fs::directory_iterator(rig.archive()))
    if (e.is_directory()) run = e.path();
  const fs::path filler = rig.archive() / "filler";
  v.check(eventually([&] { return levels().value("duration", 0.0) >= 1.0; }, 20s),
          "no audio before the first fill");
  // The camera opens in the background at start-up: its first picture is
  // what must stay served while the disk is full.
  v.check(eventually(
              [&] {
                auto a = http.get("/camera.jpg");
                return a && a->status == 200;
              },
              20s),
          "no picture before the first fill");
  std::size_t rolled_while_full = 0;

  double worst_resume = 0;
  std::size_t lines_when_full = 0;
  for (long round = 0; round < rounds; ++round) {
    const std::string r = "round " + std::to_string(round + 1) + ": ";
    const std::size_t full_lines = count_of(fenrow->output(), "[audio] could not write");
    const std::size_t resumed_lines = count_of(fenrow->output(), "[audio] recording resumed");
    const std::size_t new_part_lines = count_of(fenrow->output(), "[audio] recording resumed in ");
    const std::size_t parts_before = parts_of(run).size();
    // Fill what the recording has left, and wait for it to notice.
    fill(filler);
    if (!eventually(
            [&] { return count_of(fenrow->output(), "[audio] could not write") > full_lines; },
            10s)) {
      v.fail(r + "the full disk was not noticed: " + fenrow->output());
      break;
    }

    // Full: metering and the page go on.
    const double d0 = levels().value("duration", 0.0);
    const auto full_since = Clock::now();
    std::size_t polls = 0;
    while (seconds_since(full_since) < static_cast<double>(full_seconds)) {
      for (const char* path : {"/", "/api/status", "/camera.jpg"}) {
        auto a = http.get(path);
        v.check(a && a->status == 200, r + std::string(path) + " while full: " +
                                           (a ? std::to_string(a->status) : http.error));
      }
      json l = levels();
      v.check(l.is_object() && l.value("level", 0.0) == 0.25, r + "no metering while full");
      ++polls;
      std::this_thread::sleep_for(500ms);
    }
    const double d1 = levels().value("duration", 0.0);
    v.check(d1 - d0 > static_cast<double>(full_seconds) * 0.8,
            r + "the waveform did not grow while full");
    // Valid up to the last whole write: every byte on disk is declared, and
    // no part was left that holds no header.
    const auto parts_full = parts_of(run);
    for (auto& part : parts_full) {
      std::string problem = wav_problem(part);
      v.check(problem.empty(), r + problem);
      auto w = read_wav(part);
      v.check(w.file_size == 44 + w.data_size,
              r + part.filename().string() + " holds more than it declares");
    }
    v.check(parts_full.size() == parts_before, r + "a part appeared while the disk was full");
    const std::size_t lines = count_of(fenrow->output(), "[audio] could not write") - full_lines;
    v.check(lines == 1, r + std::to_string(lines) + " lines for one full disk");
    lines_when_full += lines;

    if (round == 0) {
      // A config save on a full disk keeps the old file whole.
      fill(rig.support() / "filler");
      auto a = http.post("/api/camera", json{{"uid", kCameraB}}.dump());
      v.check(a && a->status == 200, "camera switch on a full disk");
      v.check(eventually(
                  [&] {
                    return fenrow->output().find("[config] could not save camera_uid: ") !=
                           std::string::npos;
                  },
                  5s),
              "no line for the failed config save");
      v.check(read_all(rig.support() / "config.json") == config_before,
              "config.json changed by a save on a full disk");
      fs::remove(rig.support() / "filler");
    }

    // Space again: recording resumes within about a second of audio.
    const double full_for = seconds_since(full_since);
    fs::remove(filler);
    const auto freed = Clock::now();
    bool resumed = eventually(
        [&] { return count_of(fenrow->output(), "[audio] recording resumed") > resumed_lines; },
        10s);
    v.check(resumed, r + "recording did not resume");
    const double resume_after = seconds_since(freed);
    // Resumed in a new part: the roll-over fell in the full stretch.
    const bool rolled =
        count_of(fenrow->output(), "[audio] recording resumed in ") > new_part_lines;
    rolled_while_full += rolled;
    if (round == 0) v.check(rolled, r + "no roll-over during the full stretch");
    worst_resume = std::max(worst_resume, resume_after);
    std::this_thread::sleep_for(3s);
    std::printf(
        "  %sfull for %.1f s (%zu rounds of polls), writing again %.2f s after space "
        "was freed%s\n",
        r.c_str(), full_for, polls, resume_after, rolled ? ", in a part begun while full" : "");
  }

  // Stop capture, then compare the recording with the waveform's length.
  auto stopped = http.post("/api/capture", R"({"action":"stop"})");
  v.check(stopped && stopped->status == 200, "capture stop");
  const double shown = levels().value("duration", 0.0);
  fenrow->signal(SIGTERM);
  auto st = fenrow->wait(20s);
  v.check(st && *st == 0, "fenrow did not end in order");

  const auto parts = parts_of(run);
  if (parts.empty()) {
    std::string seen;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(run, ec)) seen += " " + e.path().filename().string();
    v.fail("no WAV parts in " + run.string() + ":" + seen + "\n" + fenrow->output());
  }
  for (auto& part : parts) {
    std::string problem = wav_problem(part);
    v.check(problem.empty(), "at the end: " + problem);
    auto pw = read_wav(part);
    v.check(pw.file_size == 44 + pw.data_size,
            "the sizes of " + part.filename().string() + " are not exact");
  }
  auto w = joined(parts);
  const double recorded = static_cast<double>(w.data_size) / 44100.0;
  v.check(recorded >= shown - 0.25 && recorded <= shown + 0.25,
          "the recording (" + std::to_string(recorded) + " s) and the waveform (" +
              std::to_string(shown) + " s) differ");
  Alignment al = check_alignment(w, rig.signal);
  v.check(al.offset >= 0, "the recording does not follow the fed signal");
  v.check(al.mismatches == 0,
          std::to_string(al.mismatches) + " samples out of place after the full disk");
  const std::string out = fenrow->output();
  std::printf(
      "  recording %.2f s, waveform %.2f s; silence kept for lost audio: %.2f s;\n"
      "  samples out of place: %zu; '[audio] could not write' lines per full disk: %.1f;\n"
      "  worst time from space freed to writing again: %.2f s;\n"
      "  parts of %.1f s: %zu, of them begun after a roll-over on the full disk: %zu\n",
      recorded, shown, static_cast<double>(al.silent_after_start) / 22050.0, al.mismatches,
      rounds ? static_cast<double>(lines_when_full) / rounds : 0.0, worst_resume, part_seconds,
      parts.size(), rolled_while_full);
  return v.finish("disk-full campaign");
}
