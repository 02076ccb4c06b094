// Runs a fuzz target without libFuzzer, so that it keeps building with g++
// and its checks run in every test pass: each file named on the command line,
// or found in a folder named there, is fed as it is, then in mutated forms
// (bytes replaced, inserted, removed, the text cut), from a fixed seed so
// that every run feeds the same inputs.
//   <target>_replay [--mutations N] file-or-folder...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Bytes that steer the parsers, so mutations reach their branches more often
// than uniformly random bytes would.
constexpr char STEERING[] = "<>/=\"'&;#x:?[]@!- \n\r\t0aF";

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* file = fopen(path, "rb");
  if (!file) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(2);
  }
  uint8_t block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + n);
  fclose(file);
  return bytes;
}

uint8_t some_byte(std::mt19937& random) {
  if (random() % 4 == 0) return static_cast<uint8_t>(random());
  return static_cast<uint8_t>(STEERING[random() % (sizeof STEERING - 1)]);
}

void mutate(std::vector<uint8_t>& bytes, std::mt19937& random) {
  unsigned edits = 1 + random() % 8;
  for (unsigned i = 0; i < edits; ++i) {
    size_t at = bytes.empty() ? 0 : random() % (bytes.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < bytes.size()) bytes[at] = some_byte(random);
        break;
      case 1:
        bytes.insert(bytes.begin() + at, some_byte(random));
        break;
      case 2:
        if (at < bytes.size()) bytes.erase(bytes.begin() + at);
        break;
      default:
        bytes.resize(at);
        break;
    }
  }
}

void feed(const std::vector<uint8_t>& bytes) {
  // An exactly sized copy, so that a read past the end is seen by the sanitizer.
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy, bytes.size());
  free(copy);
}

// The file itself, or the files of a folder in name order.
std::vector<std::string> inputs_of(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return {path};
  std::vector<std::string> files;
  DIR* folder = opendir(path);
  if (!folder) return files;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') files.push_back(std::string(path) + "/" + entry->d_name);
  }
  closedir(folder);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned mutations = 200;
  std::mt19937 random(12345);
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
      continue;
    }
    for (const std::string& file : inputs_of(argv[i])) {
      std::vector<uint8_t> seed = read_file(file.c_str());
      feed(seed);
      for (unsigned m = 0; m < mutations; ++m) {
        std::vector<uint8_t> bytes = seed;
        mutate(bytes, random);
        feed(bytes);
      }
      inputs += 1 + static_cast<int>(mutations);
    }
  }
  printf("%d inputs\n", inputs);
  // A folder without inputs would test nothing.
  return inputs > 0 ? 0 : 1;
}
