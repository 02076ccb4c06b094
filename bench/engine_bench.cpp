// Step loop throughput: whole runs of generated scripts of "exe" steps on a
// do-nothing object, larger than the script buffer (so they read on and
// compact), with the result document written to the null device. Per-step
// cost must stay flat from 10000 to 100000 steps, and debug entries must
// cost the same whether short or near the limit of their buffer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/debug.h"
#include "engine/engine.h"
#include "engine/object.h"

namespace {

class quiet : public test_object {
 public:
  quiet() : test_object("quiet") {}
  void exe(uint16_t) override {}
};

// A script of steps steps, each with text bytes of character data.
std::string write_script(int steps, int text) {
  char path[] = "/tmp/engine_bench.XXXXXX";
  int fd = mkstemp(path);
  FILE* out = fdopen(fd, "w");
  fputs("<?xml version=\"1.0\"?>\n<test>\n<steps>\n", out);
  std::string body(static_cast<size_t>(text), 'x');
  for (int i = 0; i < steps; ++i) {
    if (text > 0) {
      fprintf(out, "<exe obj=\"quiet\" id=\"%d\">%s</exe>\n", i, body.c_str());
    } else {
      fprintf(out, "<exe obj=\"quiet\" id=\"%d\"/>\n", i);
    }
  }
  fputs("</steps>\n</test>\n", out);
  fclose(out);
  return path;
}

void BM_run_steps(benchmark::State& state) {
  int steps = static_cast<int>(state.range(0));
  std::string path = write_script(steps, static_cast<int>(state.range(1)));
  FILE* f = fopen(path.c_str(), "rb");
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  quiet object;
  std::vector<char> buffer(SCRIPT_BUFFER_SIZE);
  for (auto _ : state) {
    test_engine* engine = new test_engine(buffer.data(), SCRIPT_BUFFER_SIZE, "/dev/null");
    engine->add_script(path.c_str());
    engine->run();
    engine->finish();
    delete engine;
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * steps);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_run_steps)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 200})
    ->Args({1000, 4000})
    ->Unit(benchmark::kMillisecond);

void BM_debug_print(benchmark::State& state) {
  std::vector<char> buffer(SCRIPT_BUFFER_SIZE);
  test_engine* engine = new test_engine(buffer.data(), SCRIPT_BUFFER_SIZE, "/dev/null");
  std::string text(static_cast<size_t>(state.range(0)), 'd');
  for (auto _ : state) debug_print("%s", text.c_str());
  delete engine;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_debug_print)->Arg(16)->Arg(1000)->Arg(DEBUG_TEXT_MAX);

}  // namespace

BENCHMARK_MAIN();
