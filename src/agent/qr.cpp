/*
 * Builds the pairing address and draws text as an SVG QR code, turning each row's runs of dark
 * modules into rectangles of a single path.
 */
#include "qr.h"

#if TOVI_HAVE_QRENCODE
#include <qrencode.h>

#include <memory>
#endif

namespace tovi {

std::string pairAddress(std::string_view app, std::string_view code, std::string_view secret) {
  // Trailing slashes go first, so "host/" and "host" both give "host/#pair=...".
  std::string out(app);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += "/#pair=" + std::string(code);
  if (!secret.empty()) out += "." + std::string(secret);
  return out;
}

std::string qrSvg(std::string_view text) {
#if TOVI_HAVE_QRENCODE
  const std::string s(text);
  // The encoder reads a C string and would stop at the first NUL, giving a code for cut-off text.
  if (s.find('\0') != std::string::npos) return "";
  std::unique_ptr<QRcode, void (*)(QRcode*)> q(
      QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!q) return "";
  const int n = q->width;
  const int quiet = 4;
  const std::string side = std::to_string(n + 2 * quiet);
  std::string d;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      // Only the lowest bit of a module's byte says whether it is dark; the others hold its role
      // in the symbol.
      if ((q->data[y * n + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (q->data[y * n + x + run] & 1) != 0) ++run;
      // A run of 7 at the top left gives "M4 4h7v1h-7z", shifted by the quiet zone.
      d += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h" +
           std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + d + "\"/></svg>\n";
#else
  (void)text;
  return "";
#endif
}

}  // namespace tovi
