// The panel's QR code: the SVG read back into modules must be a well-formed QR symbol of the
// size libqrencode chose, and the pairing address must have the app's form.
#include "qr.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using tovi::pairAddress;
using tovi::qrSvg;

namespace {

// The dark modules of an SVG made by qrSvg, as rows of '#' and '.', including the quiet zone.
std::vector<std::string> modules(const std::string& svg) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\""))) return {};
  const int side = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  std::vector<std::string> grid(static_cast<size_t>(side),
                                std::string(static_cast<size_t>(side), '.'));
  std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), n = std::stoi((*it)[3]);
    EXPECT_EQ(n, std::stoi((*it)[4]));
    for (int i = 0; i < n; ++i) {
      EXPECT_LT(x + i, side);
      char& c = grid.at(static_cast<size_t>(y)).at(static_cast<size_t>(x + i));
      EXPECT_EQ(c, '.') << "runs overlap at " << x + i << "," << y;
      c = '#';
    }
  }
  return grid;
}

// A 7x7 finder pattern with its top-left corner at (x, y).
bool finder(const std::vector<std::string>& g, int x, int y) {
  for (int dy = 0; dy < 7; ++dy)
    for (int dx = 0; dx < 7; ++dx) {
      const bool ring = dx == 0 || dy == 0 || dx == 6 || dy == 6;
      const bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
      if ((g[static_cast<size_t>(y + dy)][static_cast<size_t>(x + dx)] == '#') != (ring || core))
        return false;
    }
  return true;
}

}  // namespace

TEST(QrCode, PairingAddressesAreWellFormedSymbols) {
  const std::vector<std::string> texts = {
      "https://tovi-remote.example/remote/app/#pair=012345",
      "http://127.0.0.1:40123/remote/app/#pair=999999",
      "https://tovi-remote.example/remote/app/#pair=012345.oKGio6SlpqeoqaqrrK2urw",
      "A",
      std::string(300, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string svg = qrSvg(text);
    ASSERT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u) << svg;
    const auto g = modules(svg);
    ASSERT_FALSE(g.empty());
    const int side = static_cast<int>(g.size());
    const int n = side - 8;  // modules of the symbol itself
    ASSERT_GE(n, 21);
    EXPECT_EQ((n - 21) % 4, 0) << "a QR symbol is 21 + 4k modules wide";
    // Quiet zone of four light modules on every side.
    for (int i = 0; i < side; ++i)
      for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(g[static_cast<size_t>(q)][static_cast<size_t>(i)], '.');
        EXPECT_EQ(g[static_cast<size_t>(side - 1 - q)][static_cast<size_t>(i)], '.');
        EXPECT_EQ(g[static_cast<size_t>(i)][static_cast<size_t>(q)], '.');
        EXPECT_EQ(g[static_cast<size_t>(i)][static_cast<size_t>(side - 1 - q)], '.');
      }
    // Finder patterns in three corners, none in the fourth; timing patterns between them.
    EXPECT_TRUE(finder(g, 4, 4));
    EXPECT_TRUE(finder(g, 4 + n - 7, 4));
    EXPECT_TRUE(finder(g, 4, 4 + n - 7));
    EXPECT_FALSE(finder(g, 4 + n - 7, 4 + n - 7));
    for (int i = 8; i < n - 8; ++i) {
      EXPECT_EQ(g[4 + 6][static_cast<size_t>(4 + i)] == '#', i % 2 == 0) << "timing row at " << i;
      EXPECT_EQ(g[static_cast<size_t>(4 + i)][4 + 6] == '#', i % 2 == 0)
          << "timing column at " << i;
    }
  }
  // Longer text needs a larger symbol; the same text always gives the same image.
  EXPECT_GT(modules(qrSvg(std::string(300, 'x'))).size(), modules(qrSvg("A")).size());
  EXPECT_EQ(qrSvg("same"), qrSvg("same"));
  EXPECT_NE(qrSvg("https://a/#pair=000001"), qrSvg("https://a/#pair=000002"));
}

TEST(QrCode, TextThatCannotBeEncodedGivesNothing) {
  EXPECT_EQ(qrSvg(std::string(3000, 'x')), "");  // beyond the largest symbol at level M
  EXPECT_EQ(qrSvg(std::string("a\0b", 3)), "");
}

TEST(QrCode, PairAddressPutsTheCodeInTheFragment) {
  EXPECT_EQ(pairAddress("https://h/remote/app", "012345"), "https://h/remote/app/#pair=012345");
  EXPECT_EQ(pairAddress("https://h/remote/app/", "999999"), "https://h/remote/app/#pair=999999");
  EXPECT_EQ(pairAddress("http://127.0.0.1:8080/remote/app//", "000000"),
            "http://127.0.0.1:8080/remote/app/#pair=000000");
  // The QR secret follows the code after a dot, in the fragment too.
  EXPECT_EQ(pairAddress("https://h/remote/app", "012345", "oKGio6SlpqeoqaqrrK2urw"),
            "https://h/remote/app/#pair=012345.oKGio6SlpqeoqaqrrK2urw");
}
