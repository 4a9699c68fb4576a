#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// A whole file as it is now; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
