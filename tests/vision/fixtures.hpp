#pragma once
// Generated detector fixtures: models, frames with their expected detections and resampler
// cases, built once per build folder by make_fixtures.py (a lock keeps parallel test
// processes from building them twice).
#include "vision.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vision_tests {

namespace stdfs = std::filesystem;

// The fixture folder, generated on first use. Fails the calling test when it cannot be built.
const stdfs::path& fixtures();
// The ONNX Runtime library the models are run with.
stdfs::path ort_library();
// A model folder of the fixtures ("good", "nan", "few_boxes", "wrong_classes", "medium").
stdfs::path model(const std::string& name);
// A slow model (sequential loop steps on dark frames) in a folder of its own.
stdfs::path slow_model(const stdfs::path& folder, long steps);
// Copies a model folder's files (the library as a symbolic link) into `to`.
void copy_model(const stdfs::path& from, const stdfs::path& to);

// Every fallback object of this process (the collector registers itself on first use).
struct Fallbacks {
  std::mutex m;
  std::vector<vision::Ordered> objects;
  std::vector<vision::Ordered> take();
};
Fallbacks& fallbacks();

}  // namespace vision_tests
