// Opening addresses in the user's browser, under Wine: every call reaches ShellExecuteW on
// one apartment-threaded thread, and a real call lands in the browser Wine is set to use.
#include <objbase.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win_test_util.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using tovi_test::waitUntil;

struct Seen {
  std::wstring url;
  DWORD thread;
  APTTYPE apartment;
  HRESULT aptResult;
};
std::mutex seenMu;
std::vector<Seen> seen;

HINSTANCE WINAPI recordShellExecute(HWND, const wchar_t* verb, const wchar_t* file, const wchar_t*,
                                    const wchar_t*, INT show) {
  APTTYPE type{};
  APTTYPEQUALIFIER qual{};
  const HRESULT hr = CoGetApartmentType(&type, &qual);
  std::lock_guard l(seenMu);
  if (std::wstring(verb) == L"open" && show == SW_SHOWNORMAL)
    seen.push_back({file, GetCurrentThreadId(), type, hr});
  return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}

size_t seenCount() {
  std::lock_guard l(seenMu);
  return seen.size();
}

TEST(WinShell, AddressesAreOpenedOnOneApartmentThreadedThread) {
  static win::ShellOpener opener(&recordShellExecute);  // lives as long as the process
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([i] { opener.open(L"http://127.0.0.1:47800/t" + std::to_wstring(i)); });
  for (auto& t : callers) t.join();
  opener.open(L"http://127.0.0.1:47800/caf\u00e9");
  ASSERT_TRUE(waitUntil([] { return seenCount() == 5; }));

  std::lock_guard l(seenMu);
  std::set<std::wstring> urls;
  for (const auto& s : seen) {
    urls.insert(s.url);
    EXPECT_EQ(s.thread, seen.front().thread) << "one thread opens every address";
    EXPECT_NE(s.thread, GetCurrentThreadId());
    ASSERT_EQ(s.aptResult, S_OK) << "COM is initialised on that thread";
    EXPECT_TRUE(s.apartment == APTTYPE_STA || s.apartment == APTTYPE_MAINSTA) << s.apartment;
  }
  EXPECT_EQ(urls.size(), 5u);
  EXPECT_EQ(seen.back().url, L"http://127.0.0.1:47800/caf\u00e9");
}

// The runner points Wine's browser setting at a script that appends its argument to
// opened.txt beside it (TOVI_BROWSER_CAPTURE holds the script's Unix path).
TEST(WinShell, OpenURLReachesTheUsersBrowser) {
  const std::string script = envText("TOVI_BROWSER_CAPTURE");
  ASSERT_FALSE(script.empty()) << "run by scripts/windows-test.sh, which sets up the capture";
  std::wstring unixPath = win::widen(script);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", L"Browsers", REG_SZ,
                            unixPath.c_str(),
                            static_cast<DWORD>((unixPath.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  std::wstring dosPath = L"Z:" + unixPath;
  for (auto& c : dosPath)
    if (c == L'/') c = L'\\';
  const std::filesystem::path log = std::filesystem::path(dosPath).parent_path() / "opened.txt";
  std::error_code ec;
  std::filesystem::remove(log, ec);

  const std::string url = "http://127.0.0.1:47800/abcdefghijklmnopqrstuvwx?x=1&y=2";
  openURL(url);
  std::string got;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream in(log);
        return static_cast<bool>(std::getline(in, got));
      },
      20s))
      << "the browser was not started";
  EXPECT_EQ(got, url);
}

}  // namespace
}  // namespace tovi
