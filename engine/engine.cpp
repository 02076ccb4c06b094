#include "engine/engine.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/diagnostic.h"
#include "engine/object.h"
#include "engine/run_report.h"
#include "engine/terminal_colour.h"

namespace {

test_engine* engine_instance = nullptr;

// Registries this small are listed whole in an "obj not found" diagnostic.
constexpr uint32_t NAMES_LISTED_MAX = 12;

// Whether cause is a call or event of the code under test that the script
// did not expect where it stood.
bool is_check_cause(const char* cause) {
  return strcmp(cause, "check failed") == 0 || strcmp(cause, "check missed") == 0 || strcmp(cause, "chk failed") == 0;
}

void add_indented(std::string& text, const char* lines) {
  for (const char* p = lines; *p;) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    text += "  ";
    text.append(p, n);
    text += '\n';
    p += n + (end ? 1 : 0);
  }
}

volatile sig_atomic_t stop_signal = 0;

// Only records the signal (all a handler may safely do); SA_RESETHAND puts
// the default action back for a second one.
void on_stop_signal(int signal_number) { stop_signal = signal_number; }

}  // namespace

void catch_stop_signals() {
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action = {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked read returns, so the run reaches its next step.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

int stop_signal_received() { return stop_signal; }

namespace {

// Whether a step's tag is the three letters of lit; byte by byte, so that
// a shorter tag is never read past its end.
inline bool is_tag(const char* tag, const char (&lit)[4]) {
  return tag[0] == lit[0] && tag[1] == lit[1] && tag[2] == lit[2] && tag[3] == 0;
}

}  // namespace

void end_process(int status) {
  if (current_report) status = current_report->end(status);
  fflush(nullptr);
  _exit(status);
}

void* engine_allocate(void* old, size_t size) {
  void* p = realloc(old, size);
  if (p) return p;
  if (current_engine) current_engine->error("out of memory");
  fputs("Error: out of memory\n", stdout);
  end_process(1);
}

test_engine::test_engine(char* buffer, uint32_t size, const char* result_path) : buffer_size_(size) {
  current_engine = this;
  engine_instance = this;
  readers_[0] = new script_reader(buffer, size, false, scratch_);
  queue_ = static_cast<const char**>(engine_allocate(nullptr, queue_capacity_ * sizeof *queue_));
  if (!writer_.open(result_path)) {
    diagnostic_note("cannot write the result document %s: %s", result_path, strerror(errno));
    test_engine::error("file open failed");
  }
}

test_engine::~test_engine() {
  while (depth_ > 0) leave_include();
  delete readers_[0];
  free(queue_);
  if (current_engine == this) current_engine = nullptr;
  if (engine_instance == this) engine_instance = nullptr;
}

void test_engine::add_script(const char* path) {
  if (queue_count_ == queue_capacity_) {
    queue_capacity_ *= 2;
    queue_ = static_cast<const char**>(engine_allocate(queue_, queue_capacity_ * sizeof *queue_));
  }
  queue_[queue_count_++] = path;
}

void test_engine::hold() { hold_ = true; }

void test_engine::load_script(const char* path, const char* folder) {
  if (!path) {
    if (queue_next_ >= queue_count_) {
      reader().close();
      return;
    }
    path = queue_[queue_next_++];
    if (current_report) current_report->script_started(path);
  }
  script_status status = reader().open(path, folder);
  if (status != script_status::READY) read_failed(status);
}

// A stop signal ends the run as at a step; a failure is the test error,
// after the debug entry the reader made for it.
void test_engine::read_failed(script_status status) {
  if (status == script_status::STOPPED) stop_if_asked();
  const script_failure& failure = reader().failure();
  if (!failure.debug_entry.empty()) debug_print("%s", failure.debug_entry.c_str());
  test_engine::error(failure.cause);
}

void test_engine::advance() {
  stop_if_asked();
  while (!hold_) {
    if (reader().is_open()) {
      uint16_t step;
      script_status status = reader().next_step(&step);
      if (status == script_status::READY) {
        reader().set_current(step);
        writer_.echo(reader().document(), step);
        return;
      }
      if (status != script_status::ENDED) read_failed(status);
    }
    if (depth_ > 0) {
      leave_include();
      continue;
    }
    load_script(nullptr);
    if (!reader().is_open()) return;
  }
  hold_ = false;
  if (reader().current() == XML_NONE && reader().is_open()) {
    reader().set_current(reader().document().first_child(XML_ELEMENT, reader().steps()));
  }
}

void test_engine::run() {
  load_script(nullptr);
  advance();
  while (current_step() != XML_NONE) {
    uint16_t step = current_step();
    reader().mark(step);
    loop_depth_ = depth_;
    const xml_io& doc = reader().document();
    const char* tag = doc.node_text(step);
    if (is_tag(tag, "exe")) {
      const char* name = doc.attribute(step, "obj");
      if (!name) {
        diagnostic_note("step: %s", step_text(reader(), step).c_str());
        test_engine::error("obj missing");
      }
      test_object* object = find_object(name);
      if (!object) {
        const char* names[NAMES_LISTED_MAX];
        uint32_t count = object_names(names, NAMES_LISTED_MAX);
        diagnostic_note("no test object is named \"%s\"", name);
        if (count <= NAMES_LISTED_MAX) {
          std::string list;
          for (uint32_t i = 0; i < count; ++i) list += std::string(i ? ", " : "") + names[i];
          diagnostic_note("objects: %s", list.c_str());
        } else {
          diagnostic_note("%u objects exist", count);
        }
        test_engine::error("obj not found");
      }
      object->exe(step);
      // Its calls are over: what goes wrong from here is no longer its doing.
      if (loop_depth_ <= depth_) readers_[loop_depth_]->mark(XML_NONE);
    } else if (is_tag(tag, "inc")) {
      enter_include(step);
    } else {
      const char* name = doc.attribute(step, "obj");
      debug_print("exe expected, ev=%s, obj=%s.", tag, name ? name : "");
      diagnostic_note("step: %s", step_text(reader(), step).c_str());
      diagnostic_note("the step loop runs only exe and inc steps; a chk step is taken by the call it expects, and no "
                      "call asked for this one");
      test_engine::error("exe expected");
    }
    advance();
  }
  if (current_report) current_report->run_ended();
}

uint16_t test_engine::next_check(const char* name) {
  advance();
  uint16_t step = current_step();
  if (step == XML_NONE) return XML_NONE;
  const xml_io& doc = reader().document();
  const char* tag = doc.node_text(step);
  if (is_tag(tag, "chk")) {
    const char* obj = doc.attribute(step, "obj");
    return obj && name && xml_same_text(obj, name) ? step : XML_NONE;
  }
  if (is_tag(tag, "inc")) {
    enter_include(step);
    return next_check(name);
  }
  return XML_NONE;
}

// The including reader stays on its "inc" step, so that the loop goes on
// after it when the included script ends.
void test_engine::enter_include(uint16_t step) {
  const char* file = reader().document().attribute(step, "file");
  if (!file) {
    debug_print("inc without a file attribute");
    test_engine::error("file missing");
  }
  if (depth_ >= INCLUDE_DEPTH_MAX) {
    debug_print("include nesting too deep: %s would be level %u of at most %u", file, depth_ + 1,
                INCLUDE_DEPTH_MAX);
    test_engine::error("include nesting too deep");
  }
  char* buffer = static_cast<char*>(engine_allocate(nullptr, buffer_size_));
  readers_[depth_ + 1] = new script_reader(buffer, buffer_size_, true, scratch_);
  std::string folder = reader().folder();
  ++depth_;
  load_script(file, folder.c_str());
}

void test_engine::leave_include() {
  delete readers_[depth_];
  readers_[depth_] = nullptr;
  --depth_;
}

void test_engine::debug_write(const char* text, uint32_t length) {
  writer_.debug_entry(text, length);
  if (current_report) current_report->debug_entry(text, length);
}

void test_engine::add_object(const char* name) { writer_.add_object(name); }

void test_engine::finish() {
  if (!told_ && current_report && current_report->ending() == RUN_ASSERTED && queue_next_ < queue_count_) {
    for (uint32_t i = queue_next_; i < queue_count_; ++i) diagnostic_note("not run: %s", queue_[i]);
    tell("an expected assertion ended the run", "warning");
  }
  if (!writer_.finish()) result_write_failed();
}

// Nothing more reaches the document, so there is no error entry.
void test_engine::result_write_failed() {
  int cause = writer_.write_error();
  fprintf(stderr, "result write failed: %s: %s\n", terminal_text(writer_.path()).c_str(), strerror(cause));
  printf("Error: %s\n", "result write failed");
  if (current_report) current_report->output_failed("result write failed", writer_.path(), cause);
  writer_.finish();  // closed, and the trace page is told and finished
  end_process(1);
}

// Every step is a point where a test error may end the run, so the run can
// stop there as well.
void test_engine::stop_if_asked() {
  if (writer_.write_error() != 0) result_write_failed();
  if (stop_signal == 0) return;
  debug_print("stopped by %s", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  test_engine::error(STOP_CAUSE);
}

void test_engine::error(const char* cause) {
  // A call the stop signal broke off (the open of a script, say) fails with
  // a cause of its own; what ended the run is the signal.
  if (stop_signal != 0 && (!cause || strcmp(cause, STOP_CAUSE) != 0)) {
    debug_print("stopped by %s: %s", stop_signal == SIGINT ? "SIGINT" : "SIGTERM", cause ? cause : "");
    cause = STOP_CAUSE;
  }
  tell(cause ? cause : "", "error");
  writer_.error_entry(cause, reader().path());
  printf("Error: %s\n", cause ? cause : "");
  finish();
  end_process(1);
}

std::string test_engine::step_text(const script_reader& from, uint16_t step) const {
  std::string text(4096, '\0');
  char* at = &text[0];
  if (!from.document().encode(step, &at, text.data() + text.size())) {
    char summary[160];
    step_summary(from.document(), step, summary, sizeof summary);
    return std::string(summary) + " ...";
  }
  text.resize(strlen(text.c_str()));
  return text;
}

// The place is where reading stopped, the step the engine stands on, or,
// when the scripts ended there, the step that made the call; for an include
// that does not open, its "inc" step.
void test_engine::tell(const char* cause, const char* severity, bool always_name_loop) {
  if (told_) return;
  told_ = true;
  uint32_t level = depth_;
  const script_reader& failing = *readers_[level];
  bool has_at = false;
  bool on_current = false;
  script_position at = {};
  std::string notes;
  if (failing.failure().stop.known) {
    has_at = true;
    at = failing.failure().stop.at;
    notes += "  found " + terminal_text(failing.failure().stop.found) + "\n";
  } else if (!failing.failure().reasons.empty()) {
    add_indented(notes, terminal_text(failing.failure().reasons.c_str(), "\n").c_str());
    if (failing.failure().open_failed && level > 0) {
      --level;
      has_at = true;
      at = readers_[level]->position(readers_[level]->current());
    }
  } else if (failing.current() != XML_NONE) {
    has_at = on_current = true;
    at = readers_[level]->position(failing.current());
  } else if (loop_depth_ == level && failing.has_marked()) {
    has_at = true;
    at = readers_[level]->marked_position();
  }
  script_reader& where = *readers_[level];
  std::string path = where.opened_path()[0] ? terminal_text(where.opened_path()) : "module_test";

  char line[4096 + 64];
  if (has_at) {
    snprintf(line, sizeof line, "%s:%u:%u: %s: %s\n", path.c_str(), at.line, at.column, severity, cause);
  } else {
    snprintf(line, sizeof line, "%s: %s: %s\n", path.c_str(), severity, cause);
  }
  std::string text = line;
  for (uint32_t k = level; k-- > 0;) {
    snprintf(line, sizeof line, "  included from %s:%u\n", terminal_text(readers_[k]->opened_path()).c_str(),
             readers_[k]->position(readers_[k]->current()).line);
    text += line;
  }

  const char* last_debug = current_report ? current_report->last_debug_entry() : "";
  if (is_check_cause(cause)) {
    const char* assertion = current_report ? current_report->last_assertion() : "";
    if (strcmp(cause, "chk failed") == 0 && assertion[0]) notes += "  unexpected assertion: " + terminal_text(assertion) + "\n";
    if (on_current) {
      notes += "  expected: " + terminal_text(step_text(where, where.current()).c_str(), "\n    ") + "\n";
    } else {
      notes += "  expected: no further step: the scripts end here\n";
    }
    if (strncmp(last_debug, "<chk", 4) == 0) notes += "  actual:   " + terminal_text(last_debug, "\n    ") + "\n";
  }
  std::string pending = take_diagnostic_notes();
  add_indented(notes, pending.c_str());

  script_reader* loop = loop_depth_ <= depth_ ? readers_[loop_depth_] : nullptr;
  if (loop && loop->has_marked()) {
    script_position running = loop->marked_position();
    if (always_name_loop || !(has_at && loop_depth_ == level && running.offset == at.offset)) {
      char summary[160];
      loop->marked_summary(summary, sizeof summary);
      snprintf(line, sizeof line, "  while running %s at %s:%u:%u\n", terminal_text(summary).c_str(),
               terminal_text(loop->opened_path()).c_str(), running.line, running.column);
      notes += line;
    }
  }
  if (notes.empty() && last_debug[0]) notes = "  last debug entry: " + terminal_text(last_debug, "\n    ") + "\n";
  text += notes;
  text.pop_back();

  print_diagnostic(stderr, text, terminal_colour(stderr).enabled());
  if (strcmp(severity, "error") != 0 || !current_report) return;
  diagnostic failure;
  failure.file = where.opened_path();
  failure.line = has_at ? at.line : 0;
  failure.column = has_at ? at.column : 0;
  failure.message = cause;
  failure.text = text.c_str();
  current_report->fail(failure);
}

void report_code_under_test_end() {
  if (!engine_instance) return;
  if (current_report && current_report->last_debug_entry()[0]) {
    diagnostic_note("last trace: %s", current_report->last_debug_entry());
  }
  engine_instance->tell("the code under test cannot continue", "error", true);
}
