// Typing a long message into a private X server: the time to inject one "text" message of
// 666 distinct CJK characters (each a key down and up), keymap changes included.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace {

std::unique_ptr<tovi::ChildProcess> xvfb;

bool startXvfb() {
  auto r = tovi::startProcess(tovi::ProcessLaunch{
      "Xvfb", {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, true,
      false, true});
  if (!r.child) return false;
  std::string num;
  uint8_t c;
  while (num.find('\n') == std::string::npos && r.child->read(&c, 1) == 1)
    num += static_cast<char>(c);
  if (num.empty() || num.back() != '\n') return false;
  num.pop_back();
  setenv("DISPLAY", (":" + num).c_str(), 1);
  xvfb = std::move(r.child);
  return true;
}

std::vector<tovi::rawInput> message(uint32_t first, int distinct) {
  std::vector<tovi::rawInput> recs;
  for (int k = 0; k < distinct; ++k) {
    for (uint32_t flags : {4u, 6u}) {
      tovi::rawInput r{};
      r.Type = tovi::kInputKeyboard;
      r.U.ki.wScan = static_cast<uint16_t>(first + static_cast<uint32_t>(k));
      r.U.ki.dwFlags = flags;
      recs.push_back(r);
    }
  }
  return recs;
}

void TypeDistinctCjk(benchmark::State& state) {
  if (!xvfb && !startXvfb()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  tovi::sendInputs(message(0x3400, 1));  // opens the connection
  uint32_t first = 0x4E00;
  for (auto _ : state) {
    tovi::sendInputs(message(first, static_cast<int>(state.range(0))));
    first += 1000;  // new characters every time: every one needs a keymap change
  }
}
BENCHMARK(TypeDistinctCjk)->Arg(666)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
