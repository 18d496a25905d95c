#pragma once
// The object detector: the files of the model folder, the ONNX Runtime session (the runtime
// library is opened from that folder and nowhere else), the fixed-point resampler that
// shrinks a frame to the network's input, and the decode of the network's two outputs.
// Nothing here logs; every failure is a sentence for the caller.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace model {

namespace stdfs = std::filesystem;

inline constexpr int INPUT_H = 1024;
inline constexpr int INPUT_W = 512;
inline constexpr float SCORE_FLOOR = 0.3f;
inline constexpr std::size_t MAX_CANDIDATES = 100;

// The model folder: MAVRIKON_MODEL_DIR (unchanged, even empty), else the folder found at
// start-up, else beside the executable; nothing when none can be named.
std::optional<stdfs::path> model_dir();
// The trimmed text of "ONNXRUNTIME_VERSION", or nothing.
std::optional<std::string> runtime_version(const stdfs::path& dir);
// 64 lower-case hex digits, streamed in chunks. The error is the I/O error's text; not_found
// tells a missing file apart from other failures.
struct IoError {
  std::string text;
  bool not_found = false;
};
std::expected<std::string, IoError> sha256(const stdfs::path& file);

struct Manifest {
  std::string version;
  std::string model_sha256;
  std::string labels_sha256;

  // Nothing when there is no "model.json".
  // The manifest's text; errors read "model.json is unreadable: …".
  static std::expected<Manifest, std::string> parse(std::string_view text);
  static std::expected<std::optional<Manifest>, std::string> read(const stdfs::path& dir);
  std::expected<void, std::string> verify(const stdfs::path& dir) const;
};

// model.labels.json: the label names by id and the input size the preprocessing produces.
std::expected<std::vector<std::string>, std::string> parse_labels(std::string_view text);

// ---- fixed-point resampler (the bilinear filter of Pillow for 8-bit images) ----------------

inline constexpr int PRECISION_BITS = 22;

struct Coeffs {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;  // (first input, taps)
  std::vector<std::int32_t> weights;                            // ksize per output
  std::size_t ksize = 0;
};
Coeffs coeffs(std::size_t in_len, std::size_t out_len);

// Interleaved 8-bit RGB, rows without gaps.
struct RgbImage {
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
};
RgbImage resize(RgbImage image, int width, int height);

// ---- inference ------------------------------------------------------------------------------

struct Candidate {
  std::uint32_t label = 0;
  float score = 0.0f;
  double x = 0, y = 0, width = 0, height = 0;
};

// Candidates in decode order. Fails when pred_boxes holds no box for a query the walk
// reaches, instead of reading past it.
std::expected<std::vector<Candidate>, std::string> decode(const float* logits, std::size_t n_logits,
                                                          const float* boxes, std::size_t n_boxes,
                                                          std::size_t labels, double scale);

struct Detection {
  std::string label;
  struct Box {
    double x = 0, y = 0, width = 0, height = 0;
  } bbox;
  float score = 0.0f;
};

// Score order, minimum scores per label, overlap suppression between different labels.
std::vector<Detection> filter(std::vector<Candidate> candidates, const std::vector<std::string>& labels);

// Frame (BGR or BGRA) to the "pixel_values" tensor, R, G, B planes of 1024 x 512 floats; s is
// the scale from frame to input. Fails for another channel count or an OpenCV error.
struct Tensor {
  std::vector<float> data;
  double scale = 1.0;
};
std::expected<Tensor, std::string> preprocess(const cv::Mat& frame);

struct Session;  // the runtime session; keeps the shared environment alive

class Model {
 public:
  static std::expected<Model, std::string> load(const stdfs::path& dir, std::uint32_t intra_threads);

  // Detections ordered by score, highest first. Logits that are not numbers fail the call:
  // such a run is broken, not a frame without objects.
  std::expected<std::vector<Detection>, std::string> detect(const cv::Mat& frame) const;

  const std::vector<std::string>& labels() const { return labels_; }

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

 private:
  Model(std::unique_ptr<Session> session, std::vector<std::string> labels);
  std::unique_ptr<Session> session;
  std::vector<std::string> labels_;
};

}  // namespace model
