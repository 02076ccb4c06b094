#include "engine/engine.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/object.h"
#include "engine/run_report.h"

namespace {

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
  if (current_report) current_report->end(status);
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
  readers_[0] = new script_reader(buffer, size, false, scratch_);
  queue_ = static_cast<const char**>(engine_allocate(nullptr, queue_capacity_ * sizeof *queue_));
  if (!writer_.open(result_path)) test_engine::error("file open failed");
}

test_engine::~test_engine() {
  while (depth_ > 0) leave_include();
  delete readers_[0];
  free(queue_);
  if (current_engine == this) current_engine = nullptr;
}

void test_engine::add_script(const char* path) {
  if (queue_count_ == queue_capacity_) {
    queue_capacity_ *= 2;
    queue_ = static_cast<const char**>(engine_allocate(queue_, queue_capacity_ * sizeof *queue_));
  }
  queue_[queue_count_++] = path;
}

void test_engine::hold() { hold_ = true; }

void test_engine::load_script(const char* path) {
  if (!path) {
    if (queue_next_ >= queue_count_) {
      reader().close();
      return;
    }
    path = queue_[queue_next_++];
    if (current_report) current_report->script_started(path);
  }
  reader().open(path);
}

void test_engine::advance() {
  stop_if_asked();
  while (!hold_) {
    if (reader().is_open()) {
      uint16_t step = reader().next_step();
      if (step != XML_NONE) {
        reader().set_current(step);
        writer_.echo(reader().document(), step);
        return;
      }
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
    const xml_io& doc = reader().document();
    const char* tag = doc.node_text(step);
    if (is_tag(tag, "exe")) {
      const char* name = doc.attribute(step, "obj");
      if (!name) test_engine::error("obj missing");
      test_object* object = find_object(name);
      if (!object) test_engine::error("obj not found");
      object->exe(step);
    } else if (is_tag(tag, "inc")) {
      enter_include(step);
    } else {
      const char* name = doc.attribute(step, "obj");
      debug_print("exe expected, ev=%s, obj=%s.", tag, name ? name : "");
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
    return obj && name && strcmp(obj, name) == 0 ? step : XML_NONE;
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
  ++depth_;
  load_script(file);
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
  if (!writer_.finish()) result_write_failed();
}

// Nothing more reaches the document, so there is no error entry.
void test_engine::result_write_failed() {
  fprintf(stderr, "result write failed: %s: %s\n", writer_.path(), strerror(writer_.write_error()));
  printf("Error: %s\n", "result write failed");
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
  // A call the stop signal broke off (a script read, say) fails with a cause
  // of its own; what ended the run is the signal.
  if (stop_signal != 0 && (!cause || strcmp(cause, STOP_CAUSE) != 0)) {
    debug_print("stopped by %s: %s", stop_signal == SIGINT ? "SIGINT" : "SIGTERM", cause ? cause : "");
    cause = STOP_CAUSE;
  }
  if (current_report) current_report->fail(cause, reader().path());
  writer_.error_entry(cause, reader().path());
  printf("Error: %s\n", cause ? cause : "");
  finish();
  end_process(1);
}
