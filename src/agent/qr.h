// QR codes for the panel: the phone app's address with a pairing code, as an SVG image.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// The app address that pairs with `code` when a phone opens it: app + "/#pair=" + code, then
// "." + secret when there is one (the fragment never reaches a server).
std::string pairAddress(std::string_view app, std::string_view code, std::string_view secret = {});

// `text` as a QR code in SVG: error correction level M, byte mode, a quiet zone of four
// modules, one unit per module, dark modules as one path. "" when the text does not fit in a
// QR code or the build has no QR encoder.
std::string qrSvg(std::string_view text);

}  // namespace tovi
