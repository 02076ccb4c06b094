// Fuzz target for the whole runner, in process: the input is a script, run
// as "-in script.xml -out out.xml" would run it, with the same engine, test
// objects and code under test. The end of the process is intercepted (the
// link wraps _exit), so each run comes back here with its exit status, and
// the run is then undone: the engine is destroyed, the registry holds the
// four objects that exist before main again, and every object the run made
// with new is released (the runner keeps them until the process ends).
// Files: the script and the result live in a folder of their own, and a run
// opens only files in it (an include of any other name finds nothing).
// Checks of every run:
// - the exit status is 0 or 1; "Error: " is printed with status 1 (or the
//   run ended through the unhandled-state trace) and never with status 0;
// - a script without "inc" in its text, well-formed or not, and a
//   well-formed script without CDATA sections leave a well-formed result
//   document;
// - a well-formed script without "inc" steps that ran to its end echoed
//   every step, in order: no step was skipped silently;
// - the run ends within TIME_BOUND_SECONDS.
// The assertion path remembers for the life of the process that it was
// entered, so after the first assertion later ones end as "chk failed".
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "doubles/msg_store_driver.h"
#include "doubles/random_double.h"
#include "doubles/websocket_client_driver.h"
#include "engine/engine.h"
#include "engine/object.h"
#include "fuzz/xml_check.h"

extern test_watch the_test_watch;
extern test_msg_store the_test_msg_store;
extern TestRandom the_random_source;
extern TestWebsocketClient the_websocket_client_driver;

namespace {

constexpr double TIME_BOUND_SECONDS = 3.0;
const char UNHANDLED_STATE[] = "Websocketclient::SocketRecvResult(): unhandled state";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Blocks that new hands out while a run is on are linked here, so that what
// the run leaves behind can be released afterwards.
struct block {
  block* prev;
  block* next;
  size_t tracked;
  size_t unused;  // keeps the payload 16-byte aligned
};
block live = {&live, &live, 0, 0};
bool in_run = false;

void* allocate(size_t size) {
  block* b = static_cast<block*>(malloc(sizeof(block) + size));
  if (!b) throw std::bad_alloc();
  b->tracked = in_run;
  if (in_run) {
    b->prev = &live;
    b->next = live.next;
    live.next->prev = b;
    live.next = b;
  }
  return b + 1;
}

void release(void* p) {
  if (!p) return;
  block* b = static_cast<block*>(p) - 1;
  if (b->tracked) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  free(b);
}

void release_run_blocks() {
  while (live.next != &live) {
    block* b = live.next;
    live.next = b->next;
    free(b);
  }
  live.prev = &live;
}

jmp_buf run_end;
std::string folder;
std::string script_path;
std::string result_path;

bool is_inside(const char* path) {
  return strstr(path, "..") == nullptr && strncmp(path, folder.c_str(), folder.size()) == 0 &&
         path[folder.size()] == '/';
}

std::string read_file(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  fclose(file);
  return text;
}

void remove_folder() {
  unlink(script_path.c_str());
  unlink(result_path.c_str());
  rmdir(folder.c_str());
}

void make_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : P_tmpdir) + "/runner_fuzz.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) {
    perror("runner_fuzz: mkdtemp");
    abort();
  }
  folder = name.data();
  script_path = folder + "/script.xml";
  result_path = folder + "/out.xml";
  atexit(remove_folder);
}

// The registry as it is before main: the four static objects alone.
void reset_registry() {
  test_object* const statics[] = {&the_test_watch, &the_test_msg_store, &the_random_source,
                                  &the_websocket_client_driver};
  object_registry = nullptr;
  for (test_object* object : statics) {
    object->weight = 1;
    object->left = nullptr;
    object->right = nullptr;
    object_registry = btree_put(object_registry, object).root;
  }
}

void collect_incs(const xml_check_element& element, bool* has_inc, bool* includes_other) {
  if (element.name == "inc") {
    *has_inc = true;
    bool is_self = false;
    for (const auto& attribute : element.attributes) {
      if (attribute.first == "file" && attribute.second == "script.xml") is_self = true;
    }
    if (!is_self) *includes_other = true;
  }
  for (const auto& child : element.children) collect_incs(child, has_inc, includes_other);
}

const xml_check_element* child_named(const xml_check_element& parent, const char* name) {
  for (const auto& child : parent.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

struct run_outcome {
  int status;
  bool ran_to_end;
  std::string output;
};

run_outcome run_script() {
  static char script_buffer[SCRIPT_BUFFER_SIZE];
  char* captured = nullptr;
  size_t captured_length = 0;
  FILE* saved_stdout = stdout;
  FILE* capture = open_memstream(&captured, &captured_length);
  check(capture != nullptr);

  reset_registry();
  in_run = true;
  stdout = capture;
  volatile bool ran_to_end = false;
  int status = setjmp(run_end);
  if (status == 0) {
    fputs("Module Test\n", stdout);
    test_engine* engine = new test_engine(script_buffer, SCRIPT_BUFFER_SIZE, result_path.c_str());
    engine->add_script(script_path.c_str());
    engine->run();
    engine->finish();
    ran_to_end = true;
    end_process(0);
  }
  status -= 1;
  // The engine is built first, so current_engine is it (also when its
  // constructor ended the run); destroying it closes its files.
  delete static_cast<test_engine*>(current_engine);
  stdout = saved_stdout;
  in_run = false;
  release_run_blocks();
  // Nothing of the run may stay reachable: the static objects' destructors
  // take themselves out of the registry when the process ends.
  reset_registry();
  fclose(capture);
  run_outcome outcome{status, ran_to_end, std::string(captured, captured_length)};
  free(captured);
  return outcome;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

extern "C" {

[[noreturn]] void __real__exit(int status);
FILE* __real_fopen(const char* path, const char* mode);

// end_process ends with _exit: during a run that comes back to run_script.
[[noreturn]] void __wrap__exit(int status) {
  if (in_run) longjmp(run_end, status + 1);
  __real__exit(status);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!in_run) return __real_fopen(path, mode);
  std::string inside = path && path[0] != '/' ? folder + "/" + path : std::string(path ? path : "");
  if (!is_inside(inside.c_str())) {
    errno = ENOENT;
    return nullptr;
  }
  return __real_fopen(inside.c_str(), mode);
}

int LLVMFuzzerInitialize(int*, char***) {
  make_folder();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (folder.empty()) make_folder();
  FILE* script = fopen(script_path.c_str(), "wb");
  check(script != nullptr);
  if (size) fwrite(data, 1, size, script);
  fclose(script);

  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const run_outcome outcome = run_script();
  clock_gettime(CLOCK_MONOTONIC, &end);
  check(double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec) < TIME_BOUND_SECONDS);

  const std::string result = read_file(result_path);
  const bool printed_error = outcome.output.find("Error: ") != std::string::npos;
  check(outcome.status == 0 || outcome.status == 1);
  if (outcome.status == 0) check(!printed_error);
  if (outcome.status == 1) check(printed_error || result.find(UNHANDLED_STATE) != std::string::npos);

  const xml_check_result script_check = xml_check(reinterpret_cast<const char*>(data), size);
  // Whatever the script, well-formed or only taken by the reader, its
  // result document is well-formed; a script that may include another file
  // is judged below, once it is known to include only itself.
  const bool may_include = std::string(reinterpret_cast<const char*>(data), size).find("inc") != std::string::npos;
  if (!may_include) check(xml_check(result.data(), result.size()).is_well_formed);
  if (!script_check.is_well_formed || script_check.has_cdata) return 0;
  bool has_inc = false, includes_other = false;
  collect_incs(script_check.root, &has_inc, &includes_other);
  if (includes_other) return 0;
  const xml_check_result result_check = xml_check(result.data(), result.size());
  check(result_check.is_well_formed);

  if (outcome.status != 0 || !outcome.ran_to_end || has_inc || script_check.root.name != "test") return 0;
  const xml_check_element* steps = child_named(script_check.root, "steps");
  const xml_check_element* echoed = child_named(result_check.root, "steps");
  if (!steps) return 0;
  check(echoed != nullptr);
  std::vector<std::string> echoed_steps;
  for (const auto& entry : echoed->children) {
    if (entry.name != "dbg") echoed_steps.push_back(entry.name);
  }
  check(echoed_steps.size() == steps->children.size());
  for (size_t i = 0; i < echoed_steps.size(); ++i) check(echoed_steps[i] == steps->children[i].name);
  return 0;
}

}  // extern "C"
