// The entry point of the Google Benchmark programs: --help prints the usage and ends with
// status 0; an argument that is none of the library's flags prints what it was and the usage
// and ends with status 2, before any benchmark runs.
#include <benchmark/benchmark.h>

#include <cstdio>

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // takes its own flags; --help exits here
  if (argc > 1) {
    std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[1]);
    benchmark::PrintDefaultHelp();
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
