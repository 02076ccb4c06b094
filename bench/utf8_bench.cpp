// Throughput of the incremental UTF-8 validator over a 16 MiB text message,
// the websocket client's receive buffer: the target is 1 GB/s or more. The
// text is fed whole and in the pieces a socket delivers; ASCII, mixed
// European text and CJK text (three bytes a character) show the fast path
// and the sequence path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/utf8.h"

namespace {

constexpr size_t MESSAGE_SIZE = 16u << 20;

std::vector<uint8_t> text_of(const std::string& sample) {
  std::vector<uint8_t> text;
  text.reserve(MESSAGE_SIZE);
  while (text.size() + sample.size() <= MESSAGE_SIZE) text.insert(text.end(), sample.begin(), sample.end());
  while (text.size() < MESSAGE_SIZE) text.push_back(' ');
  return text;
}

const std::string ASCII = "The quick brown fox jumps over the lazy dog; 0123456789.\n";
const std::string EUROPEAN = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \xc3\xa7" "a va tr\xc3\xa8s bien, "
                             "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 \xe2\x82\xac 12.\n";
const std::string CJK = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87\xe7\xab\xa0\xe3\x80\x82";

void validate(benchmark::State& state, const std::string& sample) {
  const std::vector<uint8_t> text = text_of(sample);
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
    utf8_validator validator;
    bool is_valid = true;
    for (size_t at = 0; at < text.size() && is_valid; at += piece) {
      const size_t end = at + piece < text.size() ? at + piece : text.size();
      is_valid = validator.feed(text.data() + at, text.data() + end);
    }
    is_valid = is_valid && validator.is_complete();
    benchmark::DoNotOptimize(is_valid);
    if (!is_valid) state.SkipWithError("the text was judged invalid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void ascii(benchmark::State& state) { validate(state, ASCII); }
void european(benchmark::State& state) { validate(state, EUROPEAN); }
void cjk(benchmark::State& state) { validate(state, CJK); }

// Whole, and in the 64 KiB reads of the socket layer's read-ahead.
BENCHMARK(ascii)->Arg(MESSAGE_SIZE)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(european)->Arg(MESSAGE_SIZE)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(cjk)->Arg(MESSAGE_SIZE)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
