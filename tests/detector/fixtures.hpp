#pragma once
// Synthetic pictures for the gem detector: textured templates (never flat: a flat patch
// correlates with anything), a battle HUD panel and battle frames of any device size.
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace detector_fixtures {

// Smooth grey noise between lo and hi, the same for the same seed.
cv::Mat texture(cv::Size size, std::uint64_t seed, int lo, int hi, double blur = 1.6);

// The static gem button: a bright textured disc with a star on a darker textured panel.
cv::Mat static_gem(std::uint64_t seed = 11);
// The static gem in frame `phase` of its own animation: the star rocks by a few degrees and
// the disc's glow pulses by a few per cent (phases repeat every 8).
cv::Mat static_gem_animated(int phase);
// A button of the same size and make (panel, frame, bright icon) with another icon.
cv::Mat static_look_alike();
// The gem dimmed on its unchanged, lit panel.
cv::Mat static_dim();

// The moving gem: a textured magenta diamond with white facets on black (BGR).
cv::Mat moving_gem(int size = 70);
// A magenta disc of the same size with other highlights.
cv::Mat moving_look_alike(int size = 70);
// The moving gem at a third of its brightness (no longer pink to the colour test).
cv::Mat moving_dim(int size = 70);

// The battle HUD panel (grey), as cut from a 1080-wide screen.
cv::Mat hud_panel();

// A dark blue textured battle background of the given size (BGR).
cv::Mat background(cv::Size size, std::uint64_t seed = 5);
// Pastes `picture` (grey or BGR) scaled by `scale` centred at `centre`; with `keyed`, black
// pixels of the picture are left out.
void paste(cv::Mat& frame, const cv::Mat& picture, cv::Point2d centre, double scale, bool keyed = false);
// Where the moving gem is on its orbit round (0.5, 0.45) of a frame of this size, radius
// 300 px of the 1080-wide working space, at `angle` (radians, clockwise on the screen).
cv::Point2d orbit_at(cv::Size frame, double angle);
// The HUD centre used on every battle frame, as fractions of the frame.
inline constexpr double HUD_X = 0.87;
inline constexpr double HUD_Y = 0.08;
void paste_hud(cv::Mat& frame);

cv::Mat gray_of(const cv::Mat& bgr);
void write_png(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace detector_fixtures
