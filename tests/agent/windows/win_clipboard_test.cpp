// The clipboard facility under Wine; "another program" is a window of this test that uses
// the clipboard directly.
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "clipboard_seen.h"
#include "win_test_util.h"

namespace tovi {
namespace {

// Sets and reads CF_UNICODETEXT as any other program would, from a window of its own.
class OtherProgram {
 public:
  OtherProgram() {
    hwnd_ = CreateWindowExW(0, L"STATIC", L"other", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  ~OtherProgram() { DestroyWindow(hwnd_); }
  bool copy(const std::wstring& text) {
    if (!OpenClipboard(hwnd_)) return false;
    EmptyClipboard();
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    auto* p = static_cast<wchar_t*>(GlobalLock(mem));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = L'\0';
    GlobalUnlock(mem);
    const bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    CloseClipboard();
    return ok;
  }
  std::optional<std::wstring> paste() {
    if (!OpenClipboard(hwnd_)) return std::nullopt;
    std::optional<std::wstring> out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
        out = std::wstring(p);
        GlobalUnlock(h);
      }
    }
    CloseClipboard();
    return out;
  }

 private:
  HWND hwnd_ = nullptr;
};

// Taking the clipboard sends WM_DESTROYCLIPBOARD to its owner and waits for the answer:
// while the other program owns it, this thread keeps its messages flowing.
bool setWhilePumping(ClipboardFacility& cb, std::string text) {
  auto f = std::async(std::launch::async, [&cb, t = std::move(text)] { return cb.setText(t); });
  while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  return f.get();
}

TEST(WinClipboard, TextSetHereIsReadByOthersAndTheirsIsReported) {
  auto cb = makeClipboardFacility();
  tovi_test::ClipboardSeen seen;
  ASSERT_TRUE(cb->watch(1024, seen.sink()));
  OtherProgram other;

  const std::string mine = "h\xC3\xA9llo \xE4\xB8\x96 \xF0\x9F\x98\x80";
  ASSERT_TRUE(cb->setText(mine));
  EXPECT_EQ(other.paste(), std::optional<std::wstring>(L"h\u00e9llo \u4e16 \U0001F600"));

  // Reports come in order: the first after our own text is the other program's.
  ASSERT_TRUE(other.copy(L"theirs \u4e16"));
  auto got = seen.next(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "theirs \xE4\xB8\x96");
  EXPECT_EQ(got->second, 10u);

  ASSERT_TRUE(other.copy(std::wstring(1025, L'a')));
  got = seen.next(1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "");  // over the limit: only its size
  EXPECT_EQ(got->second, 1025u);

  cb->unwatch();
  ASSERT_TRUE(other.copy(L"secret"));
  ASSERT_TRUE(setWhilePumping(*cb, "sync"));  // passes through the facility's thread after the news
  ASSERT_TRUE(cb->watch(1024, seen.sink()));
  ASSERT_TRUE(other.copy(L"later"));
  got = seen.next(2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "later");

  EXPECT_FALSE(cb->setText(std::string(256 * 1024 + 1, 'a')));
}

}  // namespace
}  // namespace tovi
