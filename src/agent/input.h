// The "input" data channel: phone messages become desktop input records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"

namespace tovi {

using QualityFn = std::function<void(const std::string&)>;
using SendFn = std::function<void(const std::vector<rawInput>&)>;

// One piece of clipboard text from the phone ({"t":"clip","text":..,"more":..,"paste":..});
// more: further pieces follow; paste: the paste shortcut follows the whole text.
using ClipFn = std::function<void(const std::string& piece, bool more, bool paste)>;
// The longest clipboard text either way, in bytes of UTF-8.
constexpr size_t kMaxClipBytes = 256 * 1024;
// The longest piece of it in one message: a message of the input channel stays within the
// 64 KiB every peer takes, even with every byte escaped.
constexpr size_t kClipPieceBytes = 8 * 1024;

// Joins the pieces of one clipboard text in the order they came. A text longer than
// kMaxClipBytes is dropped whole.
class ClipAssembler {
 public:
  // The whole text once its last piece came, else nothing.
  std::optional<std::string> add(const std::string& piece, bool more);

 private:
  std::string text_;
  bool over_ = false;
};

// Clipboard text cut into pieces of at most kClipPieceBytes, never inside a character; an
// empty text is one empty piece.
std::vector<std::string> clipPieces(std::string_view text);

// Where "move" positions land: the picture shows the rectangle x, y, w, h of the desktop, and
// absolute pointer positions span the desktop's rectangle (desk...), both in desktop pixels. An
// empty picture rectangle stands for the primary display's own 0 to 65535 scale.
struct PointerArea {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int deskX = 0;
  int deskY = 0;
  int deskW = 0;
  int deskH = 0;
};

// The absolute record of a "move" to (x, y) of the picture (each 0 to 1, clamped): its dx, dy
// and dwFlags. Over a picture rectangle, (0, 0) is its top-left pixel and (1, 1) its
// bottom-right one, on the desktop's 0 to 65535 scale (the virtual-desktop flag set).
struct PointerRecord {
  int32_t dx;
  int32_t dy;
  uint32_t flags;
};
PointerRecord pointerRecord(double x, double y, const PointerArea& area);

// What the input channel's messages may ask beyond input records.
struct InputContext {
  QualityFn setQuality;
  // {"t":"monitors"}: the list of monitors is wanted.
  std::function<void()> listMonitors;
  // {"t":"monitor","i":N}: capture monitor N.
  std::function<void(int64_t)> chooseMonitor;
  PointerArea area;
  SendFn send = sendInputs;
  // {"t":"clip"}: a piece of the phone's clipboard text.
  ClipFn setClip;
};

// Decodes one message and hands its records to send in one call (or calls setQuality).
void handleInput(std::string_view data, const QualityFn& setQuality,
                 const SendFn& send = sendInputs);
void handleInput(std::string_view data, const InputContext& ctx);
// The records of the paste shortcut (Ctrl+V).
std::vector<rawInput> pasteShortcut();

std::optional<uint16_t> vkOf(std::string_view name);
double clamp01(double v);
uint32_t keyFlags(uint16_t code, bool release);

// A rectangle of the desktop in pixels: the part the picture shows.
struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// A desktop point as 0..1 across the picture of `picture`, as "move" takes it: the centre of
// its pixel, so that a "move" there lands on that pixel again; points outside are clamped to
// the picture's edge. Nothing for an empty rectangle.
std::optional<std::pair<double, double>> pictureXY(const PixelRect& picture,
                                                   std::pair<int, int> at);

// The message that tells the phone where the pointer is: {"t":"pointer","x":..,"y":..} with
// the position from pictureXY; "" when there is none.
std::string pointerMessage(const PixelRect& picture, std::pair<int, int> at);

}  // namespace tovi
