// Small file helpers for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// The whole file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` to `p`, creating its folder.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The temporary files ("*.tmp") in `dir`, by name.
inline std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename().string());
  }
  return found;
}

// `lines` with the unique part of each temporary file's name
// ("warm.4242-7.tmp") written as "N" ("warm.N.tmp"), for comparing logs.
inline std::vector<std::string> temp_names_masked(std::vector<std::string> lines) {
  static const std::regex unique(R"(\.[0-9]+-[0-9]+\.tmp\b)");
  for (auto& line : lines) line = std::regex_replace(line, unique, ".N.tmp");
  return lines;
}

}  // namespace testing_support
