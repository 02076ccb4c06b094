// Parse throughput of the in-place XML parser on script-like documents that
// just fit the node table, beside pugixml's in-place parse of the same bytes.
// Every iteration copies the text into the parse buffer first (both parsers
// write into it), so the copy is part of both figures.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml_io.h"
#include "host/trace.h"

#ifdef HAVE_PUGIXML
#include <pugixml.hpp>
#endif

void trace_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void ASSERT(const char* text) {
  fprintf(stderr, "ASSERT: %s\n", text);
  abort();
}

void trace_exit(int status) { exit(status); }

namespace {

struct lcg {
  uint32_t state = 0x2545f491;
  uint32_t next() { return state = state * 1103515245u + 12345u; }
  uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

std::string hex_bytes(lcg& random, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b = random.below(256);
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A script of steps like the runner's: exe and chk steps with attributes in
// both quotes, references, hex data, text and comments. max_hex bounds the
// bytes of one data element.
std::string script(int steps, uint32_t max_hex) {
  lcg random;
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<test build=\"123018\">\n  <steps>\n";
  for (int i = 0; i < steps; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        s += "    <!-- step " + n + ": the user sends a text message -->\n";
        s += "    <exe obj=\"WebsocketClientUser\"><Send opcode='1' fin=\"true\">hello &amp; welcome " + n +
             "</Send></exe>\n";
        break;
      case 1:
        s += "    <chk obj='sock" + n + "'><Send len=\"" + std::to_string(16 + i % 100) + "\"><data hex=\"" +
             hex_bytes(random, 8 + random.below(max_hex)) + "\"/></Send><ret>0</ret></chk>\n";
        break;
      case 2:
        s += "    <exe obj=\"sock" + n + "\"><SocketRecvResult len='125'><data>" +
             hex_bytes(random, 8 + random.below(max_hex)) + "</data></SocketRecvResult></exe>\n";
        break;
      default:
        s += "    <chk obj='WebsocketClientUser'><WebsocketRecvResult text=\"&lt;frame&gt; &quot;" + n +
             "&quot;\"><![CDATA[payload <" + n + "> & more]]></WebsocketRecvResult></chk>\n";
        break;
    }
  }
  return s + "  </steps>\n</test>\n";
}

// The script with the most steps whose nodes fit the table.
std::string fitting_script(uint32_t max_hex) {
  std::string best;
  for (int steps = 1;; ++steps) {
    std::string text = script(steps, max_hex);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    auto doc = std::make_unique<xml_io>(buffer.data());
    // Stop before the table would be full: the parse would stop there.
    if (doc->parse() != xml_status::COMPLETE || doc->node_count() > XML_MAX_NODES - 40) return best;
    best = text;
  }
}

const std::string& document(int kind) {
  static const std::string short_data = fitting_script(24);
  static const std::string long_data = fitting_script(1024);
  return kind == 0 ? short_data : long_data;
}

void BM_xml_io_parse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  std::vector<char> buffer(text.size() + 1);
  auto doc = std::make_unique<xml_io>(buffer.data());
  for (auto _ : state) {
    memcpy(buffer.data(), text.c_str(), text.size() + 1);
    doc->reset();
    xml_status status = doc->parse();
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(doc->node_count());
  }
  if (doc->status() != xml_status::COMPLETE) state.SkipWithError("parse failed");
  state.counters["nodes"] = doc->node_count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_xml_io_parse)->Arg(0)->Arg(1);

#ifdef HAVE_PUGIXML
void pugixml_parse(benchmark::State& state, unsigned options) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  std::vector<char> buffer(text.size() + 1);
  pugi::xml_document doc;
  bool ok = true;
  for (auto _ : state) {
    memcpy(buffer.data(), text.c_str(), text.size() + 1);
    pugi::xml_parse_result result = doc.load_buffer_inplace(buffer.data(), text.size(), options, pugi::encoding_utf8);
    ok = ok && result;
    benchmark::DoNotOptimize(doc.first_child());
  }
  if (!ok) state.SkipWithError("parse failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_pugixml_parse(benchmark::State& state) { pugixml_parse(state, pugi::parse_default); }
BENCHMARK(BM_pugixml_parse)->Arg(0)->Arg(1);

// Without reference and end-of-line conversion: closer to what xml_io does.
void BM_pugixml_parse_minimal(benchmark::State& state) { pugixml_parse(state, pugi::parse_minimal); }
BENCHMARK(BM_pugixml_parse_minimal)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK_MAIN();
