#pragma once
// Saves written at test time by tests/game_profile/nrbf_writer.py, generated once per
// build folder (under a lock, so parallel test processes share one set).
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace game_profile_tests {

// The folder holding cases.json, realistic.dat and small.dat.
const std::filesystem::path& saves_dir();
std::string read_file(const std::filesystem::path& path);
// realistic.dat's bytes.
std::string realistic_save();
nlohmann::json cases();
// The bytes of a save whose NRBF stream is `stream`.
std::string gzip_of(const std::string& stream);

}  // namespace game_profile_tests
