#include "workshop.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "ocr_helper.hpp"
#include "process.hpp"
#include "resources.hpp"
#include "util/text.hpp"

namespace workshop {

nlohmann::ordered_json to_json(const Bounds& bounds) {
  nlohmann::ordered_json out;
  out["x"] = bounds.x;
  out["y"] = bounds.y;
  out["width"] = bounds.width;
  out["height"] = bounds.height;
  return out;
}

// ---- OCR entry and its per-thread result cache -----------------------------------------

std::optional<std::string> OcrCache::get(std::string_view psm, std::string_view png) {
  auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.psm == psm && e.png == png; });
  if (hit == entries_.end()) return std::nullopt;
  Entry entry = std::move(*hit);
  entries_.erase(hit);
  entries_.push_back(std::move(entry));
  return entries_.back().text;
}

void OcrCache::insert(std::string_view psm, std::string_view png, std::string_view text) {
  const std::size_t size = psm.size() + png.size() + text.size();
  if (size > MAX_BYTES) return;
  while (!entries_.empty() && (entries_.size() >= MAX_ENTRIES || bytes_ + size > MAX_BYTES)) {
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  entries_.push_back(Entry{std::string(psm), std::string(png), std::string(text)});
  bytes_ += size;
}

OcrCache& ocr_cache() {
  thread_local OcrCache OCR_CACHE;
  return OCR_CACHE;
}

namespace {
constexpr auto OCR_LIMIT = std::chrono::seconds(2);
}

std::expected<std::string, std::string> tesseract(const cv::Mat& image, std::string_view psm) {
  std::string png;
  try {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", image, bytes);
    png.assign(bytes.begin(), bytes.end());
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("{} (code: {})", e.err, e.code));
  }

  OcrCache& cache = ocr_cache();
  if (auto hit = cache.get(psm, png)) return std::move(*hit);

  auto outcome = ocr_helper::recognize(png, psm, false, OCR_LIMIT);
  if (auto* text = std::get_if<ocr_helper::Text>(&outcome)) {
    std::string result = util::lossy_utf8(text->bytes);
    cache.insert(psm, png, result);
    return result;
  }
  if (auto* failure = std::get_if<ocr_helper::Failure>(&outcome)) return std::unexpected(failure->error);

  auto command = resources::tesseract_command();
  for (std::string_view arg : {"stdin", "stdout", "-l", "eng", "--psm"}) command.args.emplace_back(arg);
  command.args.emplace_back(psm);
  command.args.emplace_back("-c");
  command.args.emplace_back("tessedit_create_tsv=1");
  auto run = process::output_with_timeout(command, png, OCR_LIMIT);
  if (!run) return std::unexpected(run.error().message);
  if (!run->success()) return std::unexpected(std::string(util::trim(util::lossy_utf8(run->stderr_bytes))));
  std::string result = util::lossy_utf8(run->stdout_bytes);
  cache.insert(psm, png, result);
  return result;
}

}  // namespace workshop
