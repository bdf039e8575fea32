// Input messages injected with SendInput under Wine, observed in a window this test owns.
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "input.h"
#include "win_test_util.h"

namespace tovi {
namespace {

using tovi_test::waitUntil;

// Injects JSON input messages through handleInput and checks where the cursor goes and which
// messages a window receives. Where a window is needed, it covers the screen and runs on its own
// thread, whose procedure appends to a shared event list that the test thread reads under the same
// mutex. Delivery is asynchronous, so results are polled with waitUntil instead of being read
// right after an injection. The list outlives the window, so a test that counts messages first
// clears it, directly or through pointerReaches.
struct Event {
  UINT msg;
  WPARAM wp;
  int x, y;
};

std::mutex evMu;
std::vector<Event> events;

LRESULT CALLBACK recordProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_CHAR:
    case WM_KEYDOWN:
    case WM_KEYUP: {
      std::lock_guard l(evMu);
      // Both halves go through short to keep their sign. Mouse moves and buttons carry client
      // coordinates, which equal screen coordinates here because the window starts at 0,0. For key
      // and character messages x and y are just the halves of the key data.
      events.push_back({msg, wp, static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// A window over the whole screen on a thread of its own, in front with the focus.
class InputWindow {
 public:
  // Windows delivers a window's messages to the thread that created it, so creation and message
  // loop share one thread. The wait may give up, so tests still check hwnd() or focused()
  // themselves.
  InputWindow() {
    thread_ = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = recordProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"ToviInputTest";
      // For a later window in the same process the class is already registered and this call
      // fails; the creation below then uses the existing class.
      RegisterClassW(&wc);
      const auto [w, h] = screenSize();
      HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"ToviInputTest", L"input", WS_POPUP | WS_VISIBLE,
                                  0, 0, w, h, nullptr, nullptr, wc.hInstance, nullptr);
      SetForegroundWindow(hwnd);
      SetFocus(hwnd);
      threadId_ = GetCurrentThreadId();
      // Stored after threadId_, which is not atomic: a thread that sees a non-null hwnd_ also sees
      // the id.
      hwnd_ = hwnd;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);  // key-down records with characters become WM_CHAR
        DispatchMessageW(&m);
      }
      // Only the thread that created a window can destroy it, so this runs here after the loop and
      // not in the destructor.
      DestroyWindow(hwnd);
    });
    waitUntil([&] { return hwnd_.load() != nullptr; });
  }
  ~InputWindow() {
    // WM_QUIT makes GetMessageW return 0, which ends the loop. The join must follow, since
    // destroying a joinable std::thread terminates the program.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  bool focused() {
    // GetFocus would answer for the calling thread's queue only, so the window thread is asked by
    // id. The call needs cbSize filled in first.
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    return GetGUIThreadInfo(threadId_, &gi) && gi.hwndFocus == hwnd_;
  }

 private:
  std::thread thread_;
  std::atomic<HWND> hwnd_{nullptr};
  DWORD threadId_ = 0;
};

std::vector<Event> eventsOf(UINT msg) {
  std::lock_guard l(evMu);
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.msg == msg) out.push_back(e);
  return out;
}

void inject(const std::string& json) {
  handleInput(json, [](const std::string&) {});
}

// Waits until the window takes pointer input (Wine may show it a moment after it exists, and
// a move before that reaches no window): moves between two points until it sees one.
bool pointerReaches() {
  {
    // Moves left by an earlier window would otherwise count as seen by this one.
    std::lock_guard l(evMu);
    events.clear();
  }
  for (int i = 0; i < 50; ++i) {
    // The target alternates because a move to where the pointer already is may raise no
    // WM_MOUSEMOVE. Fifty tries of 200 ms give up after about ten seconds. The moves stay in the
    // list, so callers must allow for them.
    inject(i % 2 ? R"({"t":"move","x":0.6,"y":0.6})" : R"({"t":"move","x":0.7,"y":0.7})");
    if (waitUntil([] { return !eventsOf(WM_MOUSEMOVE).empty(); }, std::chrono::milliseconds(200)))
      return true;
  }
  return false;
}

TEST(WinInput, PointerLandsOnTheExpectedPixel) {
  InputWindow win;
  ASSERT_NE(win.hwnd(), nullptr);
  ASSERT_TRUE(pointerReaches()) << "the test window never saw the pointer";
  const auto [w, h] = screenSize();
  ASSERT_GT(w, 0);
  struct Case {
    double x, y;
  } cases[] = {{0.25, 0.5}, {0.0, 0.0}, {0.999, 0.999}, {0.5, 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    inject(R"({"t":"move","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + "}");
    // The fraction becomes a 0..65535 coordinate and then a pixel, truncated both times: 0.25
    // gives 16383, and on a screen 1280 wide 16383 * 1280 / 65536 gives 319. long long keeps the
    // product from overflowing on very wide screens.
    const int ex =
        static_cast<int>(static_cast<int>(c.x * 65535) * static_cast<long long>(w) / 65536);
    const int ey =
        static_cast<int>(static_cast<int>(c.y * 65535) * static_cast<long long>(h) / 65536);
    POINT p{};
    ASSERT_TRUE(waitUntil([&] {
      GetCursorPos(&p);
      return std::abs(p.x - ex) <= 1 && std::abs(p.y - ey) <= 1;
    })) << "pointer at "
        << p.x << "," << p.y << ", expected " << ex << "," << ey;
    // Only the last move counts; earlier ones come from pointerReaches or the previous case.
    ASSERT_TRUE(waitUntil([&] {
      const auto moves = eventsOf(WM_MOUSEMOVE);
      return !moves.empty() && std::abs(moves.back().x - ex) <= 1 &&
             std::abs(moves.back().y - ey) <= 1;
    })) << "the window did not see the move";
  }
}

TEST(WinInput, PointerPositionIsWhereThePointerWasPutAndAMoveThereKeepsIt) {
  const auto [w, h] = screenSize();
  ASSERT_GT(w, 0);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{123, 321}, std::pair{w - 1, h - 1}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    ASSERT_TRUE(SetCursorPos(x, y));
    ASSERT_TRUE(waitUntil([&] {
      return pointerPosition() == std::optional{std::pair{x, y}};
    })) << "pointer read at "
        << (pointerPosition() ? pointerPosition()->first : -1);
    // Told to the phone and sent back as a move, it lands on the same pixel.
    const auto xy = pictureXY({0, 0, w, h}, *pointerPosition());
    ASSERT_TRUE(xy);
    // Moves the pointer away first, so that an injected move without effect cannot pass.
    ASSERT_TRUE(SetCursorPos(w / 2, h / 2));
    // to_string keeps six decimals, an error of at most 0.002 pixel on a width of 3840, so the
    // exact comparison below can hold.
    inject(R"({"t":"move","x":)" + std::to_string(xy->first) + R"(,"y":)" +
           std::to_string(xy->second) + "}");
    ASSERT_TRUE(waitUntil([&] {
      return pointerPosition() == std::optional{std::pair{x, y}};
    })) << "moved to "
        << (pointerPosition() ? pointerPosition()->first : -1) << ","
        << (pointerPosition() ? pointerPosition()->second : -1);
  }
}

TEST(WinInput, ClicksAndWheelReachTheWindowInOrder) {
  InputWindow win;
  ASSERT_TRUE(pointerReaches()) << "the test window never saw the pointer";
  inject(R"({"t":"move","x":0.5,"y":0.5})");
  inject(R"({"t":"click","b":"left"})");
  inject(R"({"t":"down","b":"right"})");
  inject(R"({"t":"up","b":"right"})");
  inject(R"({"t":"wheel","dy":-2})");
  // The wheel was injected last, so once it is recorded the button messages before it should be
  // too.
  ASSERT_TRUE(waitUntil([&] { return !eventsOf(WM_MOUSEWHEEL).empty(); }));
  std::vector<UINT> order;
  {
    std::lock_guard l(evMu);
    for (const auto& e : events)
      if (e.msg != WM_MOUSEMOVE) order.push_back(e.msg);
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP,
                                      WM_MOUSEWHEEL}));
  // The high word of wParam is the signed wheel distance: dy -2 must arrive as -240.
  EXPECT_EQ(static_cast<short>(HIWORD(eventsOf(WM_MOUSEWHEEL).back().wp)), -2 * WHEEL_DELTA);
}

TEST(WinInput, TypedTextArrivesAsCharactersIncludingASurrogatePair) {
  InputWindow win;
  ASSERT_TRUE(waitUntil([&] { return win.focused(); })) << "the test window has no focus";
  {
    std::lock_guard l(evMu);
    events.clear();
  }
  inject(R"({"t":"text","s":"a\u00e9\u4e2d\ud83d\ude00Z"})");
  // Six UTF-16 units are expected from five characters, as the emoji arrives as two surrogate
  // halves.
  ASSERT_TRUE(waitUntil([&] { return eventsOf(WM_CHAR).size() >= 6; }));
  std::vector<WPARAM> chars;
  for (const auto& e : eventsOf(WM_CHAR)) chars.push_back(e.wp);
  EXPECT_EQ(chars, (std::vector<WPARAM>{L'a', 0xE9, 0x4E2D, 0xD83D, 0xDE00, L'Z'}));
}

// Each character is typed as a key is: a press and its release (VK_PACKET to the window), a
// Return in the text as the Return key, and no key is left down.
TEST(WinInput, EachTypedCharacterIsAPressAndARelease) {
  InputWindow win;
  ASSERT_TRUE(waitUntil([&] { return win.focused(); })) << "the test window has no focus";
  struct Key {
    UINT msg;
    WPARAM vk;
    bool operator==(const Key&) const = default;
  };
  const Key down{WM_KEYDOWN, VK_PACKET}, up{WM_KEYUP, VK_PACKET};
  const Key enterDown{WM_KEYDOWN, VK_RETURN}, enterUp{WM_KEYUP, VK_RETURN};
  // Keys are counted per UTF-16 unit, so the lone emoji needs two presses and two releases. The \n
  // in the text comes back as the character \r, which is what the Return key produces.
  struct Case {
    const char* json;
    std::vector<WPARAM> chars;
    std::vector<Key> keys;
  } cases[] = {
      {R"({"t":"text","s":"\u4e00\u4e07\u4e0e"})",
       {0x4E00, 0x4E07, 0x4E0E},
       {down, up, down, up, down, up}},
      {R"({"t":"text","s":"\ud83d\ude00"})", {0xD83D, 0xDE00}, {down, up, down, up}},
      {R"({"t":"text","s":"ab\ncd"})",
       {L'a', L'b', L'\r', L'c', L'd'},
       {down, up, down, up, enterDown, enterUp, down, up, down, up}},
      {R"({"t":"text","s":"x"})", {L'x'}, {down, up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    {
      std::lock_guard l(evMu);
      events.clear();
    }
    inject(c.json);
    // A character can be recorded before its key's release, so waiting for the characters alone
    // could miss the last WM_KEYUP.
    ASSERT_TRUE(waitUntil([&] {
      return eventsOf(WM_CHAR).size() >= c.chars.size() &&
             eventsOf(WM_KEYDOWN).size() + eventsOf(WM_KEYUP).size() >= c.keys.size();
    }));
    std::vector<WPARAM> chars;
    std::vector<Key> keys;
    {
      std::lock_guard l(evMu);
      for (const auto& e : events) {
        if (e.msg == WM_CHAR) chars.push_back(e.wp);
        if (e.msg == WM_KEYDOWN || e.msg == WM_KEYUP) keys.push_back({e.msg, e.wp});
      }
    }
    EXPECT_EQ(chars, c.chars);
    EXPECT_TRUE(keys == c.keys) << keys.size() << " key messages, " << c.keys.size() << " expected";
    EXPECT_EQ(GetAsyncKeyState(VK_PACKET) & 0x8000, 0) << "the key is left down";
  }
}

}  // namespace
}  // namespace tovi
