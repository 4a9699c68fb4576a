#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "reference_pooling.h"

using namespace barkline;
using namespace barkline::audio;

namespace {

std::vector<float> noise_block() {
  std::vector<float> b(CHUNK_SIZE);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (auto& s : b) s = d(rng);
  return b;
}

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "barkline-bench-audio";
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Reference: the RMS pass over one block, the least the callback must do.
void BM_ReferenceRms(benchmark::State& state) {
  auto block = noise_block();
  for (auto _ : state) benchmark::DoNotOptimize(block_rms(block.data(), block.size()));
}
BENCHMARK(BM_ReferenceRms);

// The whole callback: metering, history and the WAV append with its header
// rewrites, into a real file.
void BM_BlockCallback(benchmark::State& state) {
  TempDir dir;
  RunFolders runs(dir.path);
  AudioEngine engine(runs, true);
  AudioEngineTesting::open_recording(engine);
  auto block = noise_block();
  for (auto _ : state) AudioEngineTesting::on_block(engine, block.data(), block.size());
  AudioEngineTesting::finish_recording(engine);
}
BENCHMARK(BM_BlockCallback);

std::vector<double> day_history() {
  std::vector<double> h(432000);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  for (auto& v : h) v = d(rng);
  return h;
}

// Reference: one copy of a 24-hour history, a single pass over it.
void BM_ReferenceCopy24h(benchmark::State& state) {
  auto h = day_history();
  for (auto _ : state) {
    std::vector<double> copy(h);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ReferenceCopy24h)->Unit(benchmark::kMicrosecond);

void BM_Waveform24h(benchmark::State& state) {
  auto h = day_history();
  for (auto _ : state) benchmark::DoNotOptimize(pool_waveform(h, MAX_POINTS));
}
BENCHMARK(BM_Waveform24h)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
