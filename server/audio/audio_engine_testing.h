#pragma once

// The audio engine without a sound card: tests and benchmarks feed it known
// blocks and open and finish its recording as start and stop would.
#include <cstddef>

#include "audio/audio_engine.h"

namespace barkline::audio {

struct AudioEngineTesting {
  static void on_block(AudioEngine& engine, const float* samples, std::size_t frames) {
    engine.on_block(samples, frames);
  }
  static void open_recording(AudioEngine& engine) { engine.open_recording(); }
  static void finish_recording(AudioEngine& engine) { engine.finish_recording(); }
};

}  // namespace barkline::audio
