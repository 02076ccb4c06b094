// Throughput of the digests and RC4 beside OpenSSL's EVP interface in the
// same run. A digest iteration hashes one whole message (init, update, final);
// an RC4 iteration enciphers one buffer on an already keyed state.
// On a processor with the SHA instructions, OPENSSL_ia32cap=":~0x20000000"
// in the environment clears their bit (leaf 7 EBX bit 29) in OpenSSL's
// capability vector, so that its SHA-1 and SHA-256 fall back to its SSSE3 and
// AVX2 code: compare those with the ssse3 and avx2 rows. Check that OpenSSL's
// SHA-256 figures drop when it is set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/digests.h"

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace {

std::vector<uint8_t> message(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t v = 0x12345678;
  for (auto& b : bytes) {
    v = v * 1103515245 + 12345;
    b = uint8_t(v >> 24);
  }
  return bytes;
}

template <typename Context, void (*Init)(Context*), void (*Update)(Context*, const uint8_t*, unsigned),
          void (*Final)(uint8_t*, Context*), int DigestSize>
void ours(benchmark::State& state) {
  auto data = message(size_t(state.range(0)));
  uint8_t digest[DigestSize];
  for (auto _ : state) {
    Context context;
    Init(&context);
    Update(&context, data.data(), unsigned(data.size()));
    Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void final_md5(uint8_t* d, md5_context* c) { md5_final(d, c); }
void final_sha1(uint8_t* d, sha1_context* c) { sha1_final(d, c); }
void final_sha256(uint8_t* d, sha256_context* c) { sha256_final(d, c); }

void ours_md5(benchmark::State& s) { ours<md5_context, md5_init, md5_update, final_md5, 16>(s); }
void ours_sha1(benchmark::State& s) { ours<sha1_context, sha1_init, sha1_update, final_sha1, 20>(s); }
void ours_sha256(benchmark::State& s) { ours<sha256_context, sha256_init, sha256_update, final_sha256, 32>(s); }

// The block routines of one path, to show what each brings; a path the
// processor lacks is reported as an error row.
template <digests_path Path, void (*Bench)(benchmark::State&)>
void limited(benchmark::State& s) {
  digests_limit(Path);
  if (digests_in_use() == Path) {
    Bench(s);
  } else {
    s.SkipWithError("this processor lacks these routines");
  }
  digests_limit(digests_path::sha_instructions);
}

void ours_rc4(benchmark::State& state) {
  auto data = message(size_t(state.range(0)));
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  rc4_state rc4;
  rc4_set_key(&rc4, sizeof key, key);
  for (auto _ : state) {
    rc4_crypt(&rc4, unsigned(data.size()), data.data(), data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

#ifdef HAVE_OPENSSL
void openssl_digest(benchmark::State& state, const char* name) {
  auto data = message(size_t(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    state.SkipWithError("digest not available");
    return;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md, nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl_md5(benchmark::State& s) { openssl_digest(s, "MD5"); }
void openssl_sha1(benchmark::State& s) { openssl_digest(s, "SHA1"); }
void openssl_sha256(benchmark::State& s) { openssl_digest(s, "SHA256"); }

void openssl_rc4(benchmark::State& state) {
  // RC4 lives in OpenSSL 3's legacy provider.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = legacy != nullptr && standard != nullptr ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
  if (cipher == nullptr) {
    state.SkipWithError("RC4 unavailable: the legacy provider did not load");
    return;
  }
  auto data = message(size_t(state.range(0)));
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, cipher, nullptr, key, nullptr);
  int length = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(context, data.data(), &length, data.data(), int(data.size()));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
#endif

// Prints the usual console table, then ours against OpenSSL per algorithm
// and size: MB/s of both and their ratio (above 1: ours is faster). Run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true on a
// busy machine: the table then uses medians of interleaved runs.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      // With repetitions the median, reported after the single runs, wins.
      bool single = run.run_type == Run::RT_Iteration;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || !(single || median) || rate == run.counters.end()) continue;
      const std::string& name = run.run_name.function_name;
      size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      rows_[{name.substr(0, slash), std::stol(run.run_name.args)}][name.substr(slash + 1)] = rate->second.value / 1e6;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    out << "\nMB/s, ours against OpenSSL (ratio above 1: ours is faster; vector: the faster of ssse3 and avx2)\n";
    line(out, {"", "bytes", "ours", "portable", "ssse3", "avx2", "OpenSSL", "ratio", "vector"});
    for (const auto& [key, by_impl] : rows_) {
      double ours = value(by_impl, "ours"), openssl = value(by_impl, "openssl");
      double vector = std::max(value(by_impl, "ssse3"), value(by_impl, "avx2"));
      line(out, {key.first, std::to_string(key.second), number(ours, "%.0f"),
                 number(value(by_impl, "portable"), "%.0f"), number(value(by_impl, "ssse3"), "%.0f"),
                 number(value(by_impl, "avx2"), "%.0f"), openssl > 0 ? number(openssl, "%.0f") : "n/a",
                 openssl > 0 ? number(ours / openssl, "%.2f") : "-",
                 openssl > 0 && vector > 0 ? number(vector / openssl, "%.2f") : "-"});
    }
  }

 private:
  static double value(const std::map<std::string, double>& by_impl, const char* impl) {
    auto it = by_impl.find(impl);
    return it == by_impl.end() ? 0 : it->second;
  }
  static std::string number(double v, const char* format) {
    if (v <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
  }
  static void line(std::ostream& out, const std::vector<std::string>& cells) {
    char text[160];
    std::snprintf(text, sizeof text, "%-8s %7s %9s %9s %9s %9s %9s %7s %7s\n", cells[0].c_str(), cells[1].c_str(),
                  cells[2].c_str(), cells[3].c_str(), cells[4].c_str(), cells[5].c_str(), cells[6].c_str(),
                  cells[7].c_str(), cells[8].c_str());
    out << text;
  }
  std::map<std::pair<std::string, long>, std::map<std::string, double>> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  struct entry {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const entry entries[] = {
    {"md5/ours", ours_md5},
#ifdef HAVE_OPENSSL
    {"md5/openssl", openssl_md5},
#endif
    {"sha1/ours", ours_sha1},
    {"sha1/portable", limited<digests_path::portable, ours_sha1>},
    {"sha1/ssse3", limited<digests_path::ssse3, ours_sha1>},
    {"sha1/avx2", limited<digests_path::avx2, ours_sha1>},
#ifdef HAVE_OPENSSL
    {"sha1/openssl", openssl_sha1},
#endif
    {"sha256/ours", ours_sha256},
    {"sha256/portable", limited<digests_path::portable, ours_sha256>},
    {"sha256/ssse3", limited<digests_path::ssse3, ours_sha256>},
    {"sha256/avx2", limited<digests_path::avx2, ours_sha256>},
#ifdef HAVE_OPENSSL
    {"sha256/openssl", openssl_sha256},
#endif
    {"rc4/ours", ours_rc4},
#ifdef HAVE_OPENSSL
    {"rc4/openssl", openssl_rc4},
#endif
  };
  for (const entry& e : entries) benchmark::RegisterBenchmark(e.name, e.function)->Arg(64)->Arg(1024)->Arg(16384);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
