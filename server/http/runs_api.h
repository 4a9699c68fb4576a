#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "http/api.h"
#include "http/server.h"

namespace barkline::archive {
class ArchiveManager;
}

namespace barkline::http {

// What the past-run routes need. The references must outlive the server.
struct RunsContext {
  std::filesystem::path root;  // the archive root
  archive::ArchiveManager& archive;
  // The session under way, whose run answers its levels and events as the
  // live routes do; without it, that run's are not found.
  std::shared_ptr<LiveFeed> live = nullptr;
};

// GET /api/runs and, under /api/runs/<name>/, levels (the whole run, or a
// stretch with from/to/points as /api/levels takes them), events, audio
// (with ranges; ?part=k or /audio/k for the WAV parts of an unconverted
// run), photos and photos/<file>. Names are looked up in the archive's own
// listing; anything else is 404. The run under way answers its levels and
// events as /api/levels and /api/events do.
void add_runs_api(HttpServer& app, RunsContext ctx);

}  // namespace barkline::http
