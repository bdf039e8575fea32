// Stands in for ffmpeg.exe in the Windows video tests. Appends "pid args" to "calls"
// beside itself; a probe (its seventh argument is the black test picture) succeeds for the
// encoders listed in "works"; a capture run follows "mode": "empty" fails with a message,
// "stream" writes stream.h264 and stays, "once" writes it and ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string firstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  const fs::path dir = fs::path(self).parent_path();
  std::string line = std::to_string(GetCurrentProcessId());
  for (int i = 1; i < argc; ++i) line += " " + utf8(argv[i]);
  std::ofstream(dir / "calls", std::ios::app) << line << "\n";

  if (argc > 13 && std::wstring(argv[7]) == L"color=black:s=1280x720:r=30") {
    std::ifstream works(dir / "works");
    for (std::string e; std::getline(works, e);)
      if (e == utf8(argv[13])) return 0;
    return 1;
  }
  const std::string mode = firstLine(dir / "mode");
  if (mode == "stream" || mode == "once") {
    std::ifstream in(dir / "stream.h264", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    if (mode == "once") {
      std::fputs("done\n", stderr);
      return 0;
    }
    Sleep(INFINITE);
  }
  std::fputs("  cannot open display  \n", stderr);
  return 1;
}
