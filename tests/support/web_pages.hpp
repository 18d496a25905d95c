#pragma once
// Composed pages of the game's web store as the phone's browser shows them: the picture the
// OCR reads and the accessibility tree the page reader parses, with the address bar outside
// the web view and the page's nodes inside it.
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace testing_support::web {

// One tree node; fractions of the frame for its box.
struct Item {
  std::string text;
  std::string cls = "android.view.View";
  double x = 0, y = 0, w = 0, h = 0;
  bool enabled = true, clickable = false;
  std::string desc;
};

struct Page {
  nlohmann::json items = nlohmann::json::array();  // the composer's items
  std::vector<Item> nodes;
  std::vector<std::string> addresses;
};

cv::Rect box_of(const Item& i, int W, int H);
// The window's accessibility document for a frame of W x H.
std::string window_xml(const std::vector<std::string>& addresses, const std::vector<Item>& page, int W, int H);
inline std::string window_xml(const Page& p, int W, int H) { return window_xml(p.addresses, p.nodes, W, H); }

// A light text line, and a green button with its caption.
nlohmann::json label(const std::string& t, double x, double y, int px, const std::string& anchor = "lm");
nlohmann::json plate(const Item& i, const std::string& caption);

inline const Item CLAIM_BUTTON{"Claim Free Gift", "android.widget.Button", 0.15, 0.48, 0.40, 0.05, true, true};
inline const Item OWNED_BUTTON{"Already owned", "android.widget.Button", 0.15, 0.48, 0.40, 0.05, false, false};
inline const Item NOW_BUTTON{"Claim Now", "android.widget.Button", 0.20, 0.50, 0.60, 0.06, true, true};

// The store's weekly gift card at `address`, holding `gems` (none: no amount shown); `button`
// is the card's control.
Page store_card(const Item& button, const std::string& caption, bool amount = true,
                const std::string& address = "store.mavrikon.example/thetower/", int gems = 500);
// The reward site's landing page at `address`, whose button leads to the store.
Page landing(const std::string& address = "https://rewards.mavrikon.example/thetower");

}  // namespace testing_support::web
