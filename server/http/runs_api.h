#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "http/server.h"

namespace barkline::archive {
class ArchiveManager;
}

namespace barkline::http {

// What the past-run routes need. The references must outlive the server.
struct RunsContext {
  std::filesystem::path root;  // the archive root
  archive::ArchiveManager& archive;
  // The waveform of a whole peaks history, pooled as the live one is.
  std::function<std::vector<double>(const std::vector<double>&)> pool;
};

// GET /api/runs and, under /api/runs/<name>/, levels, audio (with ranges),
// photos and photos/<file>. Names are looked up in the archive's own
// listing; anything else is 404. The run under way answers its levels as
// /api/levels does.
void add_runs_api(HttpServer& app, RunsContext ctx);

}  // namespace barkline::http
