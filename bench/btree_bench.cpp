// Puts, finds and removes of 100000 names in the registry's tree, with the
// names arriving in ascending, descending, zig-zag (first, last, second,
// next to last, ...) and random order. One iteration handles every name
// once; time_per_op is the iteration time divided by the number of names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "foundation/btree.h"

namespace {

// With the six-digit format in make_names, names keep their numeric order up to a million of them;
// beyond that the padding runs out and ascending would no longer arrive sorted.
constexpr size_t NAMES = 100000;

// Named and compared like the registry's objects.
struct named : btree {
  char name[33];
  // The argument is on the left of strcmp, as the key is in compare_key, so both give the same
  // sign for the same name and a find descends the way the put did.
  int compare(const btree* other) const override { return strcmp(static_cast<const named*>(other)->name, name); }
  int compare_key(const char* key) const override { return strcmp(key, name); }
};

enum class order { ascending, descending, zig_zag, random };

// Zero-padded, so that the names sort as their numbers do.
std::vector<named> make_names() {
  // Sized once and not grown afterwards: the tree and the arrival list hold pointers to these
  // elements, which a reallocation would leave dangling.
  std::vector<named> names(NAMES);
  for (size_t i = 0; i < NAMES; ++i) snprintf(names[i].name, sizeof names[i].name, "conn%06zu", i);
  return names;
}

std::vector<named*> arrival(std::vector<named>& names, order o) {
  std::vector<size_t> index(names.size());
  std::iota(index.begin(), index.end(), 0);
  size_t n = names.size();
  switch (o) {
    case order::ascending: break;
    case order::descending: std::reverse(index.begin(), index.end()); break;
    case order::zig_zag:
      // Even i counts up from the front, odd i down from the back: for n = 100000, i = 0, 1, 2, 3
      // give 0, 99999, 1, 99998.
      for (size_t i = 0; i < n; ++i) index[i] = i % 2 == 0 ? i / 2 : n - 1 - i / 2;
      break;
    // The fixed seed repeats the same shuffle from run to run, so put, find and remove all meet
    // the same random order.
    case order::random: std::shuffle(index.begin(), index.end(), std::mt19937(20240611)); break;
  }
  std::vector<named*> nodes;
  for (size_t i : index) nodes.push_back(&names[i]);
  return nodes;
}

// A put may change the root, so each call starts from the root the previous one returned.
btree* put_all(const std::vector<named*>& nodes) {
  btree* root = nullptr;
  for (named* node : nodes) root = btree_put(root, node).root;
  return root;
}

// Makes every node a lone leaf again, so that the next iteration's puts don't start from links
// into the old tree.
void reset(std::vector<named>& names) {
  for (named& n : names) {
    n.weight = 1;
    n.left = n.right = nullptr;
  }
}

// The rate is NAMES times iterations over the elapsed time, and kInvert turns it into time per
// name: a 20 ms iteration shows as 200 ns.
void per_op(benchmark::State& state) {
  state.counters["time_per_op"] =
      benchmark::Counter(double(NAMES), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void put(benchmark::State& state, order o) {
  std::vector<named> names = make_names();
  std::vector<named*> nodes = arrival(names, o);
  for (auto _ : state) {
    benchmark::DoNotOptimize(put_all(nodes));
    state.PauseTiming();
    reset(names);
    state.ResumeTiming();
  }
  per_op(state);
}

void find(benchmark::State& state, order o) {
  std::vector<named> names = make_names();
  std::vector<named*> nodes = arrival(names, o);
  // Finds leave the tree to be reused, so it is built once, outside the timed loop.
  btree* root = put_all(nodes);
  for (auto _ : state) {
    for (named* node : nodes) benchmark::DoNotOptimize(btree_find(root, node->name));
  }
  per_op(state);
}

void remove(benchmark::State& state, order o) {
  std::vector<named> names = make_names();
  std::vector<named*> nodes = arrival(names, o);
  for (auto _ : state) {
    state.PauseTiming();
    // The timed loop takes out every node, so each iteration needs a full tree again, built with
    // the clock stopped.
    btree* root = put_all(nodes);
    state.ResumeTiming();
    for (named* node : nodes) root = btree_remove(root, node).root;
    benchmark::DoNotOptimize(root);
  }
  per_op(state);
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, order> orders[] = {
      {"ascending", order::ascending},
      {"descending", order::descending},
      {"zig_zag", order::zig_zag},
      {"random", order::random},
  };
  const std::pair<const char*, void (*)(benchmark::State&, order)> operations[] = {
      {"put", put}, {"find", find}, {"remove", remove}};
  for (const auto& [operation, run] : operations) {
    for (const auto& [name, o] : orders) {
      std::string title = std::string("btree_") + operation + "/" + name;
      benchmark::RegisterBenchmark(title.c_str(), run, o)->Unit(benchmark::kMillisecond);
    }
  }
  // Initialize takes the flags it knows out of argv; whatever remains is reported as unrecognized
  // and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
