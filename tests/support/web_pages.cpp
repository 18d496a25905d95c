#include "web_pages.hpp"

namespace testing_support::web {

namespace {

using Json = nlohmann::json;

std::string escape_xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

std::string node_xml(const Item& i, int W, int H) {
  cv::Rect b = box_of(i, W, H);
  return "<node text=\"" + escape_xml(i.text) + "\" content-desc=\"" + escape_xml(i.desc) + "\" class=\"" + i.cls +
         "\" enabled=\"" + (i.enabled ? "true" : "false") + "\" clickable=\"" + (i.clickable ? "true" : "false") +
         "\" bounds=\"[" + std::to_string(b.x) + "," + std::to_string(b.y) + "][" + std::to_string(b.x + b.width) + "," +
         std::to_string(b.y + b.height) + "]\" />";
}

}  // namespace

cv::Rect box_of(const Item& i, int W, int H) {
  int x0 = static_cast<int>(i.x * W), y0 = static_cast<int>(i.y * H);
  int x1 = static_cast<int>((i.x + i.w) * W), y1 = static_cast<int>((i.y + i.h) * H);
  return {x0, y0, x1 - x0, y1 - y0};
}

std::string window_xml(const std::vector<std::string>& addresses, const std::vector<Item>& page, int W, int H) {
  std::string xml = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy><node text=\"\" content-desc=\"\" "
                    "class=\"android.widget.FrameLayout\" enabled=\"true\" clickable=\"false\" bounds=\"[0,0][" +
                    std::to_string(W) + "," + std::to_string(H) + "]\">";
  for (const auto& a : addresses) xml += node_xml({a, "android.widget.EditText", 0, 0.02, 1, 0.04}, W, H);
  xml += "<node text=\"\" content-desc=\"\" class=\"android.webkit.WebView\" enabled=\"true\" clickable=\"false\" bounds=\"[0," +
         std::to_string(static_cast<int>(0.08 * H)) + "][" + std::to_string(W) + "," + std::to_string(H) + "]\">";
  for (const auto& i : page) xml += node_xml(i, W, H);
  return xml + "</node></node></hierarchy>";
}

Json label(const std::string& t, double x, double y, int px, const std::string& anchor) {
  return {{"text", t}, {"at", {x, y}}, {"px", px}, {"fill", {245, 245, 245}}, {"anchor", anchor}};
}

Json plate(const Item& i, const std::string& caption) {
  return Json::array({{{"rect", {i.x, i.y, i.w, i.h}}, {"fill", {40, 140, 70}}},
                      label(caption, i.x + i.w / 2, i.y + i.h / 2, 44, "mm")});
}

Page store_card(const Item& button, const std::string& caption, bool amount, const std::string& address, int gems) {
  Page p;
  p.addresses = {address};
  p.items.push_back(label("Free!", 0.15, 0.33, 44));
  if (amount) p.items.push_back(label(std::to_string(gems) + " Gems", 0.15, 0.40, 52));
  p.items.push_back(label("Claim a free gift weekly!", 0.15, 0.45, 52));
  for (const auto& i : plate(button, caption)) p.items.push_back(i);
  p.nodes = {{"Claim a free gift weekly!", "android.widget.TextView", 0.15, 0.43, 0.7, 0.04}, button};
  return p;
}

Page landing(const std::string& address) {
  Page p;
  p.addresses = {address};
  p.items.push_back(label("Claim Your Free Gift!", 0.5, 0.35, 60, "mm"));
  for (const auto& i : plate(NOW_BUTTON, "Claim Now")) p.items.push_back(i);
  p.nodes = {{"Claim Your Free Gift!", "android.widget.TextView", 0.1, 0.33, 0.8, 0.04}, NOW_BUTTON};
  return p;
}

}  // namespace testing_support::web
