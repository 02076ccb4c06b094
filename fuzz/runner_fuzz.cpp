// Fuzz target for the whole runner, in process: the runner's own main (the
// link renames it) runs the input's script as
//   module_test -in SCRIPTS -out out.xml -junit junit.xml -html page.html
// with the same engine, test objects and code under test, so every report is
// written on every run. The end of the process is intercepted (the link
// wraps _exit), so each run comes back here with its exit status, and the
// run is then undone: the engine is destroyed, the registry holds the four
// objects that exist before main again, every block the run took from new
// or malloc is released and every file it left open is closed (the runner
// keeps them until the process ends), the signal handlers are put back. Files: the scripts and the reports live in a
// folder of their own, and a run opens only files in it and /dev/full (an
// include of any other name finds nothing).
//
// Input: three control bytes (five with bit 6), then the script.
//   byte 0, bits 0-1  the scripts queued: the script alone; the script, then
//                     a passing one; the passing one, then the script; the
//                     script twice
//           bits 2-3  with bit 7, the stop signal: SIGINT, SIGTERM, SIGINT
//                     twice, SIGTERM twice
//           bits 4-5  the report written to /dev/full: none, the result
//                     document, the JUnit report, the trace page
//           bit 6     the script's last bytes are repeated (bytes 3-4)
//           bit 7     a stop signal comes (a run with one costs a fork)
//   bytes 1-2         where the signal comes: before the runner's call
//                     number N (allocations, file opens, reads and writes
//                     counted from the start of main), least significant first
//   byte 3            how many of the last bytes are repeated (0: one)
//   byte 4            how many times: its square over two (the script stays
//                     within SCRIPT_MAX bytes), so that the limits of the
//                     node table and the buffer lie under most values
// A run with a signal runs twice: in process without it, then in a child
// process where the signal is raised at call N; a second one comes at the
// call after.
//
// Checks of every run:
// - the exit status is 0 or 1; "Error: " is printed with status 1 (or the
//   run ended through the unhandled-state trace) and never with status 0;
//   a report that could not be written makes the status 1;
// - a script without "inc" in its text, well-formed or not, and a
//   well-formed script without CDATA sections leave a well-formed result
//   document and trace page; the JUnit report is well-formed on every run;
// - the JUnit report has one test case per queued script (and one more for
//   a failure before the first), a failure or error exactly when the status
//   is 1; with more than one script queued, the summary on standard error
//   counts them all, says "failed" exactly when the status is 1, and agrees
//   with the JUnit report on each count;
// - a well-formed script without "inc" steps that ran to its end echoed
//   every step, in order: no step was skipped silently;
// - the run ends within TIME_BOUND_SECONDS; one that lasts
//   HANG_BOUND_SECONDS is a hang, reported while it lasts;
// - a signal that came while the run was going ends it with status 1 and
//   an "Error: " line, with the reports as above; one that stopped a run
//   that has no other error says "Error: run interrupted" (or the result
//   write failure); a second signal ends the process by that signal.
// The assertion path remembers for the life of the process that it was
// entered, so after the first assertion later ones end as "chk failed".
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "doubles/msg_store_driver.h"
#include "doubles/random_double.h"
#include "doubles/websocket_client_driver.h"
#include "engine/engine.h"
#include "engine/object.h"
#include "reports/run_listener.h"
#include "fuzz/run_deadline.h"
#include "fuzz/xml_check.h"

extern test_watch the_test_watch;
extern test_msg_store the_test_msg_store;
extern TestRandom the_random_source;
extern TestWebsocketClient the_websocket_client_driver;

// The runner's main (engine/main.cpp, renamed by the build).
int module_test_main(int argc, char** argv);

namespace {

constexpr double TIME_BOUND_SECONDS = 3.0;
constexpr double HANG_BOUND_SECONDS = 8.0;
constexpr size_t SCRIPT_MAX = 65536;
const char UNHANDLED_STATE[] = "Websocketclient::SocketRecvResult(): unhandled state";
const char STOPPED[] = "Error: run interrupted\n";
const char WRITE_FAILED[] = "Error: result write failed\n";
const char FULL_DEVICE[] = "/dev/full";
const char PASSING_SCRIPT[] = "<test><steps></steps></test>\n";

// What the run being judged printed, shown with a failed check.
std::string judged_output;
std::string judged_errors;

// A failed check names itself and shows what the run printed before the
// trap, so that a finding says which rule it broke.
[[noreturn]] void check_failed(const char* condition, int line) {
  fprintf(stderr, "runner_fuzz.cpp:%d: check failed: %s\n", line, condition);
  fprintf(stderr, "standard output:\n%s\nstandard error:\n%s\n", judged_output.c_str(), judged_errors.c_str());
  __builtin_trap();
}
#define check(condition) ((condition) ? (void)0 : check_failed(#condition, __LINE__))

enum queue_kind { QUEUE_ALONE, QUEUE_THEN_PASSING, QUEUE_PASSING_FIRST, QUEUE_TWICE };
enum signal_kind { SIGNAL_NONE, SIGNAL_INT, SIGNAL_TERM, SIGNAL_INT_TWICE, SIGNAL_TERM_TWICE };
enum report_kind { REPORT_NONE, REPORT_RESULT, REPORT_JUNIT, REPORT_PAGE };

struct setup {
  queue_kind queue = QUEUE_ALONE;
  signal_kind signal = SIGNAL_NONE;
  report_kind full = REPORT_NONE;  // the report written to /dev/full
  uint32_t signal_at = 0;
};

extern "C" {
void* __real_malloc(size_t size);
void __real_free(void* p);
}

// Only what the run's own thread allocates belongs to the run.
pthread_t run_thread;
bool in_run = false;
bool is_tracking() { return in_run && pthread_equal(pthread_self(), run_thread); }

// Blocks that new hands out while a run is on are linked here, so that what
// the run leaves behind can be released afterwards.
struct block {
  block* prev;
  block* next;
  size_t tracked;
  size_t unused;  // keeps the payload 16-byte aligned
};
block live = {&live, &live, 0, 0};

// In the child process of a run with a signal: the runner's calls counted
// so far, the call the signal comes before, and what the report said then.
bool is_child = false;
bool is_counting = false;  // from the start of main
uint32_t calls = 0;
uint32_t signal_call = 0;
int signal_number = 0;
bool second_signal = false;
int signals_raised = 0;
int ending_at_signal = -1;

void count_call() {
  if (!is_counting) return;
  ++calls;
  if (signals_raised == 0 && calls == signal_call) {
    ending_at_signal = current_engine ? static_cast<test_engine*>(current_engine)->ending() : RUN_GOING;
    signals_raised = 1;
    raise(signal_number);
  } else if (signals_raised == 1 && second_signal && calls == signal_call + 1) {
    signals_raised = 2;
    raise(signal_number);
  }
}

void* allocate(size_t size) {
  count_call();
  block* b = static_cast<block*>(__real_malloc(sizeof(block) + size));
  if (!b) throw std::bad_alloc();
  b->tracked = is_tracking();
  if (b->tracked) {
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
  __real_free(b);
}

void release_run_blocks() {
  while (live.next != &live) {
    block* b = live.next;
    live.next = b->next;
    __real_free(b);
  }
  live.prev = &live;
}

// Blocks the run took from malloc, calloc and realloc and has not freed (the
// runner keeps its script buffer until the process ends): a table of
// pointers with open addressing, so that keeping one allocates nothing.
constexpr size_t HEAP_TABLE_SIZE = 1 << 14;
void* const REMOVED = &live;
void* heap_blocks[HEAP_TABLE_SIZE];

size_t slot_of(void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 50; }

void keep_heap_block(void* p) {
  for (size_t i = slot_of(p), n = 0; n < HEAP_TABLE_SIZE; i = (i + 1) % HEAP_TABLE_SIZE, ++n) {
    if (heap_blocks[i] == nullptr || heap_blocks[i] == REMOVED) {
      heap_blocks[i] = p;
      return;
    }
  }
  check(false);  // a run holding this many blocks is not a script's
}

bool drop_heap_block(void* p) {
  for (size_t i = slot_of(p), n = 0; n < HEAP_TABLE_SIZE && heap_blocks[i]; i = (i + 1) % HEAP_TABLE_SIZE, ++n) {
    if (heap_blocks[i] == p) {
      heap_blocks[i] = REMOVED;
      return true;
    }
  }
  return false;
}

void release_heap_blocks() {
  for (void*& p : heap_blocks) {
    if (p && p != REMOVED) __real_free(p);
    p = nullptr;
  }
}

// The files a run opened and has not closed.
std::set<FILE*>* open_files = nullptr;

jmp_buf run_end;
int ending_at_exit = RUN_GOING;
std::string folder;
std::string script_path;
std::string passing_path;
std::string result_path;
std::string junit_path;
std::string page_path;
std::string child_out_path;
std::string child_err_path;
std::string child_end_path;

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

void write_file(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  check(file != nullptr);
  if (size) fwrite(data, 1, size, file);
  fclose(file);
}

void remove_folder() {
  for (const std::string* path : {&script_path, &passing_path, &result_path, &junit_path, &page_path, &child_out_path,
                                  &child_err_path, &child_end_path}) {
    unlink(path->c_str());
  }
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
  passing_path = folder + "/passing.xml";
  result_path = folder + "/out.xml";
  junit_path = folder + "/junit.xml";
  page_path = folder + "/page.html";
  child_out_path = folder + "/stdout.txt";
  child_err_path = folder + "/stderr.txt";
  child_end_path = folder + "/end.txt";
  write_file(passing_path, PASSING_SCRIPT, strlen(PASSING_SCRIPT));
  open_files = new std::set<FILE*>;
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

const std::string* attribute_of(const xml_check_element& element, const char* name) {
  for (const auto& attribute : element.attributes) {
    if (attribute.first == name) return &attribute.second;
  }
  return nullptr;
}

// The queued paths of a run, and the whole command line.
struct command {
  std::vector<std::string> scripts;
  std::vector<std::string> words;

  explicit command(const setup& s) {
    switch (s.queue) {
      case QUEUE_ALONE:
        scripts = {script_path};
        break;
      case QUEUE_THEN_PASSING:
        scripts = {script_path, passing_path};
        break;
      case QUEUE_PASSING_FIRST:
        scripts = {passing_path, script_path};
        break;
      case QUEUE_TWICE:
        scripts = {script_path, script_path};
        break;
    }
    words = {"module_test", "-in"};
    words.insert(words.end(), scripts.begin(), scripts.end());
    words.insert(words.end(), {"-out", s.full == REPORT_RESULT ? FULL_DEVICE : result_path});
    words.insert(words.end(), {"-junit", s.full == REPORT_JUNIT ? FULL_DEVICE : junit_path});
    words.insert(words.end(), {"-html", s.full == REPORT_PAGE ? FULL_DEVICE : page_path});
  }
};

struct run_outcome {
  bool exited = true;  // false: ended by a signal (term_signal)
  int status = 0;
  int term_signal = 0;
  int ending = RUN_GOING;  // the report's ending when the process ended
  std::string output;
  std::string errors;
};

// Runs main with the command's words; stdout and stderr go to the two
// streams.
int run_main(const command& line) {
  std::vector<std::string> words = line.words;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  volatile int status = setjmp(run_end);
  if (status == 0) {
    is_counting = is_child;
    module_test_main(static_cast<int>(argv.size()) - 1, argv.data());
  }
  return status - 1;
}

run_outcome run_in_process(const command& line) {
  char* captured = nullptr;
  size_t captured_length = 0;
  char* diagnosed = nullptr;
  size_t diagnosed_length = 0;
  FILE* saved_stdout = stdout;
  FILE* saved_stderr = stderr;
  FILE* capture = open_memstream(&captured, &captured_length);
  FILE* diagnostics = open_memstream(&diagnosed, &diagnosed_length);
  check(capture != nullptr && diagnostics != nullptr);
  struct sigaction saved_int, saved_term;
  sigaction(SIGINT, nullptr, &saved_int);
  sigaction(SIGTERM, nullptr, &saved_term);

  reset_registry();
  ending_at_exit = RUN_GOING;
  run_thread = pthread_self();
  in_run = true;
  stdout = capture;
  stderr = diagnostics;
  const int status = run_main(line);
  // The engine is built before the run starts, so current_engine is it
  // (also when its constructor ended the run); destroying it closes its
  // files. The listeners lived on main's stack.
  delete static_cast<test_engine*>(current_engine);
  stdout = saved_stdout;
  stderr = saved_stderr;
  in_run = false;
  for (FILE* file : *open_files) fclose(file);
  open_files->clear();
  release_run_blocks();
  release_heap_blocks();
  // Nothing of the run may stay reachable: the static objects' destructors
  // take themselves out of the registry when the process ends.
  reset_registry();
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  fclose(capture);
  fclose(diagnostics);
  run_outcome outcome;
  outcome.status = status;
  outcome.ending = ending_at_exit;
  outcome.output.assign(captured, captured_length);
  outcome.errors.assign(diagnosed, diagnosed_length);
  free(captured);
  free(diagnosed);
  return outcome;
}

// Waits for the child for up to seconds; false when it did not end.
bool wait_for(pid_t child, double seconds, int* wait_status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (waitpid(child, wait_status, WNOHANG) == child) {
      if (pidfd >= 0) close(pidfd);
      return true;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double spent = double(now.tv_sec - start.tv_sec) + 1e-9 * double(now.tv_nsec - start.tv_nsec);
    if (spent >= seconds) break;
    if (pidfd >= 0) {
      pollfd end = {pidfd, POLLIN, 0};
      poll(&end, 1, static_cast<int>((seconds - spent) * 1000) + 1);
    } else {
      const timespec pause = {0, 200 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (pidfd >= 0) close(pidfd);
  kill(child, SIGKILL);
  waitpid(child, wait_status, 0);
  return false;
}

// The run in a child process, with the signal raised at the setup's call.
run_outcome run_with_signal(const command& line, const setup& s) {
  unlink(child_end_path.c_str());
  fflush(nullptr);
  const pid_t child = fork();
  check(child >= 0);
  if (child == 0) {
    is_child = true;
    calls = 0;
    signals_raised = 0;
    ending_at_signal = -1;
    signal_call = s.signal_at;
    signal_number = s.signal == SIGNAL_INT || s.signal == SIGNAL_INT_TWICE ? SIGINT : SIGTERM;
    second_signal = s.signal == SIGNAL_INT_TWICE || s.signal == SIGNAL_TERM_TWICE;
    stdout = fopen(child_out_path.c_str(), "w");
    stderr = fopen(child_err_path.c_str(), "w");
    check(stdout != nullptr && stderr != nullptr);
    reset_registry();
    run_thread = pthread_self();
    in_run = true;
    run_main(line);
    abort();  // main ends the process
  }
  int wait_status = 0;
  const bool ended = wait_for(child, HANG_BOUND_SECONDS, &wait_status);
  if (!ended) {
    fprintf(stderr, "runner_fuzz: the run with a signal at call %u did not end within %.0f s\n", s.signal_at,
            HANG_BOUND_SECONDS);
    abort();
  }
  run_outcome outcome;
  outcome.exited = WIFEXITED(wait_status);
  outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
  outcome.term_signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  outcome.output = read_file(child_out_path);
  outcome.errors = read_file(child_err_path);
  const std::string end = read_file(child_end_path);
  // What the child wrote as it ended: the exit status, the report's ending
  // then and when the signal came (-1: no signal came), the signals raised.
  int status = -1, ending_at_signal_seen = -1, raised = 2;
  if (outcome.exited &&
      sscanf(end.c_str(), "%d %d %d %d", &status, &outcome.ending, &ending_at_signal_seen, &raised) != 4) {
    // It ended some other way: a sanitizer's report, say, on its standard error.
    fprintf(stderr, "runner_fuzz: the run with a signal ended with status %d, not through the runner's end:\n%s\n",
            outcome.status, outcome.errors.c_str());
    abort();
  }
  if (outcome.exited) check(status == outcome.status);
  ending_at_signal = ending_at_signal_seen;
  signals_raised = raised;
  return outcome;
}

void judge(const run_outcome& outcome) {
  judged_output = outcome.output;
  judged_errors = outcome.errors;
}

// The numbers of the summary's last line, "P passed, F failed, N not run
// (S scripts)"; false when there is none.
// The totals of the summary: passed, failed, not run, scripts; runner: the
// runner's own failure (before the first script, or an output that could
// not be written) counts among the failed.
bool summary_counts(const std::string& errors, unsigned counts[4], bool* failed_before_first, bool* runner) {
  *failed_before_first = errors.find("failed   before the first script") != std::string::npos;
  const size_t line = errors.rfind(" passed, ");
  if (line == std::string::npos) return false;
  const size_t start = errors.rfind('\n', line);
  const char* text = errors.c_str() + (start == std::string::npos ? 0 : start + 1);
  *runner = strstr(text, " scripts and the runner)") != nullptr;
  return sscanf(text, "%u passed, %u failed, %u not run (%u scripts", &counts[0], &counts[1], &counts[2],
                &counts[3]) == 4;
}

void check_junit(const std::string& junit, const run_outcome& outcome, const command& line, unsigned* failed,
                 unsigned* skipped) {
  const xml_check_result report = xml_check(junit.data(), junit.size());
  check(report.is_well_formed);
  check(report.root.name == "testsuites");
  const xml_check_element* suite = child_named(report.root, "testsuite");
  check(suite != nullptr);
  unsigned cases = 0, failures = 0, errors = 0, skips = 0, named_runner = 0;
  for (const auto& testcase : suite->children) {
    if (testcase.name != "testcase") continue;
    ++cases;
    const std::string* name = attribute_of(testcase, "name");
    if (name && *name == "module_test") ++named_runner;
    if (child_named(testcase, "failure")) ++failures;
    if (child_named(testcase, "error")) ++errors;
    if (child_named(testcase, "skipped")) ++skips;
  }
  check(cases == line.scripts.size() + errors);
  check(errors <= named_runner);
  for (const char* counted : {"failures", "errors"}) {
    const std::string* total = attribute_of(report.root, counted);
    check(total != nullptr);
    check(strtoul(total->c_str(), nullptr, 10) == (counted[0] == 'f' ? failures : errors));
  }
  if (outcome.status == 0) check(failures == 0 && errors == 0);
  if (outcome.status == 1) check(failures + errors > 0);
  *failed = failures + errors;
  *skipped = skips;
}

// The checks every run meets, with a signal or without.
void check_reports(const uint8_t* script, size_t size, const setup& s, const command& line,
                   const run_outcome& outcome) {
  judge(outcome);
  const bool printed_error = outcome.output.find("Error: ") != std::string::npos;
  check(outcome.status == 0 || outcome.status == 1);
  if (s.full != REPORT_NONE) check(outcome.status == 1);
  if (outcome.status == 0) check(!printed_error);
  const std::string result = s.full == REPORT_RESULT ? std::string() : read_file(result_path);
  if (outcome.status == 1 && s.full == REPORT_NONE) {
    check(printed_error || result.find(UNHANDLED_STATE) != std::string::npos);
  }

  unsigned junit_failed = 0, junit_skipped = 0;
  if (s.full != REPORT_JUNIT) check_junit(read_file(junit_path), outcome, line, &junit_failed, &junit_skipped);
  if (line.scripts.size() > 1) {
    unsigned counts[4];
    bool failed_before_first = false, runner = false;
    check(summary_counts(outcome.errors, counts, &failed_before_first, &runner));
    check(counts[0] + counts[1] + counts[2] == line.scripts.size() + (runner ? 1 : 0) &&
          counts[3] == line.scripts.size());
    // The page and the JUnit report are finished after the run: their
    // failure is the runner's. The result document's may fail a script.
    if (failed_before_first || s.full == REPORT_PAGE || s.full == REPORT_JUNIT) check(runner);
    if (outcome.status == 0) check(counts[1] == 0 && !runner);
    if (outcome.status == 1) check(counts[1] > 0);
    if (s.full != REPORT_JUNIT) {
      check(counts[1] == junit_failed);
      check(counts[2] == junit_skipped);
    }
  }

  const std::string page = s.full == REPORT_PAGE ? std::string() : read_file(page_path);
  const std::string text(reinterpret_cast<const char*>(script), size);
  const xml_check_result script_check = xml_check(text.data(), text.size());
  // Whatever the script, well-formed or only taken by the reader, its
  // result document and page are well-formed; a script that may include
  // another file is judged below, once it is known to include only itself.
  const bool may_include = text.find("inc") != std::string::npos;
  bool has_inc = false, includes_other = false;
  if (script_check.is_well_formed) collect_incs(script_check.root, &has_inc, &includes_other);
  const bool is_judged = !may_include || (script_check.is_well_formed && !script_check.has_cdata && !includes_other);
  if (!is_judged) return;
  if (s.full != REPORT_RESULT) check(xml_check(result.data(), result.size()).is_well_formed);
  // A page is finished where the document is; a result write failure ends
  // both unfinished.
  if (s.full != REPORT_PAGE && s.full != REPORT_RESULT) check(xml_check_html(page.data(), page.size()).is_well_formed);
}

// A well-formed script without includes that ran to its end echoed every
// step of every queued copy, in order.
void check_echo(const uint8_t* script, size_t size, const setup& s, const command& line, const run_outcome& outcome) {
  if (outcome.status != 0 || outcome.ending != RUN_COMPLETED || s.full == REPORT_RESULT) return;
  const xml_check_result script_check = xml_check(reinterpret_cast<const char*>(script), size);
  if (!script_check.is_well_formed || script_check.has_cdata || script_check.root.name != "test") return;
  bool has_inc = false, includes_other = false;
  collect_incs(script_check.root, &has_inc, &includes_other);
  if (has_inc) return;
  const xml_check_element* steps = child_named(script_check.root, "steps");
  if (!steps) return;
  const std::string result = read_file(result_path);
  const xml_check_result result_check = xml_check(result.data(), result.size());
  check(result_check.is_well_formed);
  const xml_check_element* echoed = child_named(result_check.root, "steps");
  check(echoed != nullptr);
  std::vector<std::string> expected, echoed_steps;
  for (const std::string& queued : line.scripts) {
    if (queued != script_path) continue;
    for (const auto& step : steps->children) expected.push_back(step.name);
  }
  for (const auto& entry : echoed->children) {
    if (entry.name != "dbg") echoed_steps.push_back(entry.name);
  }
  check(echoed_steps == expected);
}

// plain: the same run without the signal, in process just before.
void check_signal(const setup& s, const run_outcome& plain, const run_outcome& outcome) {
  judge(outcome);
  // The first signal is only recorded; the second ends the process at once,
  // so it cannot tell that it came.
  if (!outcome.exited) {
    check(s.signal == SIGNAL_INT_TWICE || s.signal == SIGNAL_TERM_TWICE);
    check(outcome.term_signal == (s.signal == SIGNAL_INT_TWICE ? SIGINT : SIGTERM));
    return;
  }
  if (signals_raised == 0 || ending_at_signal != RUN_GOING) return;
  // An expected assertion or the code under test may still end the call
  // the signal came in.
  if (outcome.ending == RUN_ASSERTED || outcome.ending == RUN_CUT_SHORT) return;
  check(outcome.status == 1 && outcome.output.find("Error: ") != std::string::npos);
  // A test error already being reported keeps its cause; a run that had
  // none can only have been stopped.
  if (plain.status != 0 || plain.ending != RUN_COMPLETED) return;
  const bool is_stopped = outcome.output.find(STOPPED) != std::string::npos;
  check(is_stopped || (s.full == REPORT_RESULT && outcome.output.find(WRITE_FAILED) != std::string::npos));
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
int __real_fclose(FILE* file);
size_t __real_fread(void* data, size_t size, size_t count, FILE* file);
size_t __real_fwrite(const void* data, size_t size, size_t count, FILE* file);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);

// end_process ends with _exit: during a run that comes back to run_main;
// in the child the process ends, after it told how.
[[noreturn]] void __wrap__exit(int status) {
  if (in_run) ending_at_exit = current_engine ? static_cast<test_engine*>(current_engine)->ending() : RUN_GOING;
  if (is_child) {
    FILE* end = __real_fopen(child_end_path.c_str(), "w");
    if (end) {
      fprintf(end, "%d %d %d %d\n", status, ending_at_exit, ending_at_signal, signals_raised);
      __real_fclose(end);
    }
    __real__exit(status);
  }
  if (in_run) longjmp(run_end, status + 1);
  __real__exit(status);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!in_run) return __real_fopen(path, mode);
  count_call();
  std::string inside = path && path[0] != '/' ? folder + "/" + path : std::string(path ? path : "");
  if (!is_inside(inside.c_str()) && inside != FULL_DEVICE) {
    errno = ENOENT;
    return nullptr;
  }
  FILE* file = __real_fopen(inside.c_str(), mode);
  if (file && !is_child) open_files->insert(file);
  return file;
}

int __wrap_fclose(FILE* file) {
  if (in_run && !is_child) open_files->erase(file);
  return __real_fclose(file);
}

size_t __wrap_fread(void* data, size_t size, size_t count, FILE* file) {
  if (in_run) count_call();
  return __real_fread(data, size, count, file);
}

size_t __wrap_fwrite(const void* data, size_t size, size_t count, FILE* file) {
  if (in_run) count_call();
  return __real_fwrite(data, size, count, file);
}

void* __wrap_malloc(size_t size) {
  if (in_run) count_call();
  void* p = __real_malloc(size);
  if (p && is_tracking() && !is_child) keep_heap_block(p);
  return p;
}

void* __wrap_calloc(size_t count, size_t size) {
  if (in_run) count_call();
  void* p = __real_calloc(count, size);
  if (p && is_tracking() && !is_child) keep_heap_block(p);
  return p;
}

void* __wrap_realloc(void* p, size_t size) {
  if (in_run) count_call();
  const bool was_kept = p && is_tracking() && !is_child && drop_heap_block(p);
  void* moved = __real_realloc(p, size);
  // A block from before the run stays its owner's; a failed realloc keeps p.
  if (is_tracking() && !is_child && (was_kept || !p)) {
    if (moved) {
      keep_heap_block(moved);
    } else if (p && size != 0) {
      keep_heap_block(p);
    }
  }
  return moved;
}

void __wrap_free(void* p) {
  if (p && is_tracking() && !is_child) drop_heap_block(p);
  __real_free(p);
}

int LLVMFuzzerInitialize(int*, char***) {
  make_folder();
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (folder.empty()) make_folder();
  setup s;
  size_t tail = 0, repeats = 0;
  if (size >= 3) {
    s.queue = static_cast<queue_kind>(data[0] & 3);
    s.signal = data[0] & 128 ? static_cast<signal_kind>(SIGNAL_INT + (data[0] >> 2 & 3)) : SIGNAL_NONE;
    s.full = static_cast<report_kind>(data[0] >> 4 & 3);
    s.signal_at = data[1] | data[2] << 8;
    const bool repeats_tail = data[0] & 64;
    data += 3;
    size -= 3;
    if (repeats_tail && size >= 2) {
      tail = data[0] ? data[0] : 1;
      repeats = data[1] * data[1] / 2u;
      data += 2;
      size -= 2;
    }
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  if (tail > text.size()) tail = text.size();
  const std::string repeated = text.substr(text.size() - tail);
  for (size_t i = 0; i < repeats && text.size() + tail <= SCRIPT_MAX; ++i) text += repeated;
  data = reinterpret_cast<const uint8_t*>(text.data());
  size = text.size();
  write_file(script_path, data, size);
  const command line(s);

  timespec start, end;
  run_deadline_start(HANG_BOUND_SECONDS, "the runner");
  clock_gettime(CLOCK_MONOTONIC, &start);
  const run_outcome outcome = run_in_process(line);
  clock_gettime(CLOCK_MONOTONIC, &end);
  run_deadline_end();
  check(double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec) < TIME_BOUND_SECONDS);
  check_reports(data, size, s, line, outcome);
  check_echo(data, size, s, line, outcome);

  if (s.signal == SIGNAL_NONE) return 0;
  const run_outcome stopped = run_with_signal(line, s);
  check_signal(s, outcome, stopped);
  if (stopped.exited) check_reports(data, size, s, line, stopped);
  return 0;
}

}  // extern "C"
