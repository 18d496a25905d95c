// The store page reader's costs: a confirming OCR read (cache miss and hit), the page OCR of a
// 1080x2400 frame, and one inspection against the simulated phone, step by step. The reader
// must be done within 1.5 s of its capture's middle (observations count for 2 s).
#include <fmt/format.h>
#include "util/png.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "adb.hpp"
#include "browser.hpp"
#include "screens.hpp"
#include "simphone.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(const std::function<void()>& f) {
  auto t = Clock::now();
  f();
  return ms_since(t);
}

Json text(const std::string& t, double x, double y, int px, const std::string& anchor = "lm") {
  return {{"text", t}, {"at", {x, y}}, {"px", px}, {"fill", {245, 245, 245}}, {"anchor", anchor}};
}

}  // namespace

int main() {
  const int W = 1080, H = 2400;
  testing_support::template_dir();
  Json items = Json::array({text("Free!", 0.15, 0.33, 44), text("500 Gems", 0.15, 0.40, 52),
                            text("Claim a free gift weekly!", 0.15, 0.45, 52),
                            {{"rect", {0.15, 0.48, 0.40, 0.05}}, {"fill", {40, 140, 70}}},
                            text("Claim", 0.35, 0.505, 44, "mm")});
  auto page = testing_support::compose_one({W, H, items});
  const workshop::Bounds button{static_cast<int>(0.15 * W), static_cast<int>(0.48 * H), static_cast<int>(0.40 * W),
                                static_cast<int>(0.05 * H)};

  std::vector<double> miss, hit, page_ocr;
  for (int i = 0; i < 9; ++i) {
    workshop::Bounds b = button;
    b.x += i + 1;  // a new crop: a cache miss
    miss.push_back(timed([&] { browser::reads(page.gray, b, "Claim"); }));
    hit.push_back(timed([&] { browser::reads(page.gray, b, "Claim"); }));
  }
  for (int i = 0; i < 5; ++i) {
    cv::Mat frame = page.gray.clone();
    frame.at<unsigned char>(0, i) ^= 1;
    page_ocr.push_back(timed([&] { browser::lines(frame, "11"); }));
  }
  fmt::print("browser::reads cache miss  median {:.1f} ms\n", median(miss));
  fmt::print("browser::reads cache hit   median {:.2f} ms\n", median(hit));
  fmt::print("mode-11 OCR 1080x2400      median {:.0f} ms\n", median(page_ocr));

  auto png_path = std::filesystem::temp_directory_path() / "browser_bench_page.png";
  util::png::write_file(png_path.string(), page.color);
  auto box = [&](double x, double y, double w, double h) {
    return fmt::format("[{},{}][{},{}]", int(x * W), int(y * H), int((x + w) * W), int((y + h) * H));
  };
  std::string xml = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy><node class=\"android.widget.FrameLayout\" bounds=\"[0,0][1080,2400]\">"
                    "<node text=\"store.mavrikon.example/thetower/\" class=\"android.widget.EditText\" bounds=\"" +
                    box(0, 0.02, 1, 0.04) + "\"/><node class=\"android.webkit.WebView\" bounds=\"" + box(0, 0.08, 1, 0.92) +
                    "\"><node text=\"Claim a free gift weekly!\" class=\"android.widget.TextView\" bounds=\"" +
                    box(0.15, 0.43, 0.7, 0.04) + "\"/><node text=\"Claim Free Gift\" class=\"android.widget.Button\" enabled=\"true\" clickable=\"true\" bounds=\"" +
                    box(0.15, 0.48, 0.40, 0.05) + "\"/></node></node></hierarchy>";
  Json scenario = testing_support::SimPhone::default_scenario();
  scenario["devices"][0]["foreground"] = {{"package", "com.android.chrome"}};
  scenario["devices"][0]["accessibility"] = {{"helper", {{"stdout", xml}}}};
  scenario["devices"][0]["screens"] = {{"page", {{"png", png_path.string()}}}};
  scenario["devices"][0]["screen"] = "page";
  testing_support::SimPhone sim(scenario);
  sim.apply_env();
  const std::string serial = "SIM0001";

  std::vector<double> fg, tree, shot, decode, parse, ocr, tasks, density, total, after_middle;
  for (int i = 0; i < 5; ++i) {
    fg.push_back(timed([&] { adb::get_foreground_package(serial); }));
    std::string captured_xml;
    tree.push_back(timed([&] { captured_xml = adb::ui_hierarchy(serial).value_or(""); }));
    std::string png;
    shot.push_back(timed([&] { png = adb::capture_screen_result(serial).value_or(""); }));
    cv::Mat frame;
    decode.push_back(timed([&] { frame = util::png::decode(png, util::png::Mode::grey); }));
    parse.push_back(timed([&] { browser::parse_nodes(captured_xml); }));
    frame.at<unsigned char>(0, i) ^= 1;
    ocr.push_back(timed([&] { browser::lines(frame, "11"); }));
    tasks.push_back(timed([&] { adb::freeform_tasks(serial); }));
    density.push_back(timed([&] { adb::display_density(serial); }));
    // The whole inspection; a new page picture each time so the page OCR misses its cache.
    cv::Mat shifted = page.color.clone();
    shifted.at<cv::Vec3b>(1, i) = cv::Vec3b(1, 2, 3);
    auto path = std::filesystem::temp_directory_path() / fmt::format("browser_bench_{}.png", i);
    util::png::write_file(path.string(), shifted);
    sim.set_screen(fmt::format("p{}", i), {{"png", path.string()}});
    std::optional<browser::Observation> o;
    total.push_back(timed([&] { o = browser::inspect(serial); }));
    if (o) {
      after_middle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - o->captured_at).count());
      if (i == 0) fmt::print("inspect page: {}\n", browser::to_string(o->page));
    }
  }
  fmt::print("inspect steps (median ms): foreground {:.0f}, accessibility {:.0f}, screencap {:.0f}, decode {:.0f}, "
             "xml {:.1f}, page OCR {:.0f}, freeform tasks {:.0f}, density {:.0f}\n",
             median(fg), median(tree), median(shot), median(decode), median(parse), median(ocr), median(tasks),
             median(density));
  fmt::print("inspect total median {:.0f} ms\n", median(total));
  if (!after_middle.empty())
    fmt::print("inspect done after its capture's middle: median {:.0f} ms, worst {:.0f} ms (target <= 1500 ms)\n",
               median(after_middle), *std::max_element(after_middle.begin(), after_middle.end()));
  else
    fmt::print("inspect gave no observation\n");
  return 0;
}
