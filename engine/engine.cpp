/*
 * Runs a queue of XML test scripts step by step, echoes the steps into the result document and
 * tells the listeners what happens. run executes exe and inc steps, while the calls of the code
 * under test take chk steps through next_check; both move on through advance. The readers form a
 * stack indexed by depth_, with the included script on top. A failure is described by tell or,
 * without a place, by fail_plainly, and reaches end_run through raise_failure. told_ keeps tell
 * from making a second diagnostic, and end_run changes ending_ only while it is RUN_GOING.
 */
#include "engine/engine.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "engine/debug.h"
#include "engine/object.h"
#include "reports/terminal_text.h"

namespace {

// Registries this small are listed whole in an "obj not found" diagnostic.
constexpr uint32_t NAMES_LISTED_MAX = 12;

// Whether cause is a call or event of the code under test that the script
// did not expect where it stood.
bool is_check_cause(const char* cause) {
  // The causes are compared as whole strings, so a new wording in a caller loses the expected and
  // actual lines that tell adds for these.
  return strcmp(cause, "check failed") == 0 || strcmp(cause, "check missed") == 0 || strcmp(cause, "chk failed") == 0;
}

// Puts two spaces before each line and ends the last one with a line feed even if it had none:
// "a\nb" becomes "  a\n  b\n". An empty text adds nothing.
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

// Whether a step's tag is the three letters of lit; byte by byte, so that
// a shorter tag is never read past its end.
inline bool is_tag(const char* tag, const char (&lit)[4]) {
  return tag[0] == lit[0] && tag[1] == lit[1] && tag[2] == lit[2] && tag[3] == 0;
}

// Whether the diagnostic of a failure in reader stands on its current step
// (and not where reading stopped or a file failed).
bool on_current_step(const script_reader& reader) {
  return !reader.failure().stop.known && reader.failure().reasons.empty() && reader.current() != XML_NONE;
}

const char* signal_name(int signal_number) { return signal_number == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

// The outermost reader works in the caller's buffer, which has to stay valid while the engine
// reads. Included scripts get buffers of the same size in enter_include.
test_engine::test_engine(char* buffer, uint32_t size) : buffer_size_(size) {
  current_engine = this;
  set_process_owner(this);
  readers_[0] = new script_reader(buffer, size, false, scratch_);
  queue_ = static_cast<const char**>(engine_allocate(nullptr, queue_capacity_ * sizeof *queue_));
}

// The result document opens, and with it the run starts, before a listener can be added, so
// run_started reaches nobody. For listeners that need it, use the other constructor, then
// add_listener and add_script, then open.
test_engine::test_engine(char* buffer, uint32_t size, const char* result_path) : test_engine(buffer, size) {
  open(result_path);
}

test_engine::~test_engine() {
  while (depth_ > 0) leave_include();
  // The includes are gone by now: leave_include deletes the readers above this one, never the
  // outermost.
  delete readers_[0];
  free(queue_);
  // A later engine may have taken the pointer over; it then stays.
  if (current_engine == this) current_engine = nullptr;
  set_process_owner(nullptr);
}

// Each listener goes into the common list and also into the list of each kind of frequent event it
// asks for, so that those events cost nothing for the others. The engine keeps the pointer and
// does not delete the listener.
void test_engine::add_listener(run_listener* listener) {
  listeners_.push_back(listener);
  if (listener->follows_steps()) {
    step_listeners_.push_back(listener);
    follows_steps_ = true;
  }
  if (listener->follows_checks()) {
    check_listeners_.push_back(listener);
    follow_checks(true);
  }
  if (listener->follows_interfaces()) {
    interface_listeners_.push_back(listener);
    follow_interfaces(true);
  }
  listener->watch_outputs(this);
}

void test_engine::set_update(script_update* update) {
  update_ = update;
  update_steps(update != nullptr);
  // A check that passes on a step updated before (a script included twice)
  // goes against its new expectation.
  if (update) follow_checks(true);
}

// Takes effect once. The listeners get the queue as it stands at this moment, so scripts belong
// into it before open or start.
void test_engine::start() {
  if (run_started_) return;
  run_started_ = true;
  for (run_listener* l : listeners_) l->run_started(queue_, queue_count_);
}

void test_engine::open(const char* result_path) {
  start();
  if (!writer_.open(result_path)) {
    // The note has to come before the error, because tell collects the pending notes while the
    // error is raised.
    diagnostic_note("cannot write the result document %s: %s", result_path, strerror(errno));
    test_engine::error("file open failed");
  }
}

// Keeps the pointer and not a copy: the path is read again when its script ends and when finish
// lists the scripts not run, so it has to live as long as the engine uses the queue.
void test_engine::add_script(const char* path) {
  if (queue_count_ == queue_capacity_) {
    queue_capacity_ *= 2;
    queue_ = static_cast<const char**>(engine_allocate(queue_, queue_capacity_ * sizeof *queue_));
  }
  queue_[queue_count_++] = path;
}

// Makes the next advance stay where it is, once: its loop is skipped and the flag cleared, so that
// the current step is offered again.
void test_engine::hold() { hold_ = true; }

// A null path means the next script of the queue. When the queue is used up the reader is closed,
// which is how advance learns that the scripts are over. An included script comes with its path
// and changes neither the queue nor the running script.
void test_engine::load_script(const char* path, const char* folder) {
  if (!path) {
    if (queue_next_ >= queue_count_) {
      reader().close();
      return;
    }
    uint32_t index = queue_next_++;
    path = queue_[index];
    if (ending_ == RUN_GOING) {
      // RUN_GOING as the ending closes the script before as passed and lets the run go on. With
      // running_ at NO_SCRIPT nobody is told anything.
      end_run(SCRIPT_PASSED, RUN_GOING);
      running_ = index;
      for (run_listener* l : listeners_) l->script_started(index, path);
    }
  }
  // Steps over 0 when the counter wraps, so that no echoed step carries serial 0.
  if (++script_serial_ == 0) ++script_serial_;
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

void test_engine::end_run(script_outcome outcome, run_ending ending) {
  if (ending_ != RUN_GOING) return;
  // Updated steps must not let a run end well, so any ending but a failure is turned into one.
  // fail_updated_run comes back here with RUN_FAILED, which this test lets through, so the
  // recursion stops there. RUN_GOING is left out because it only changes scripts.
  if (update_ && !update_->empty() && ending != RUN_GOING && ending != RUN_FAILED) {
    fail_updated_run();
    return;
  }
  if (outcome == SCRIPT_PASSED && running_updated_) outcome = SCRIPT_FAILED;
  running_updated_ = false;
  if (running_ != NO_SCRIPT) {
    uint32_t index = running_;
    // Cleared before the listeners are called, so that a nested call cannot tell the end of the
    // same script twice.
    running_ = NO_SCRIPT;
    for (run_listener* l : listeners_) l->script_ended(index, queue_[index], outcome);
  }
  ending_ = ending;
}

// Out of the loop's way: a step costs the listeners nothing when none
// follows the steps.
void test_engine::echo_to_listeners(uint16_t step) {
  const xml_io& doc = reader().document();
  echo_text echoed = writer_.echo(doc, step);
  if (!echoed.xml) return;
  const char* tag = doc.node_text(step);
  script_reader& from = reader();
  const char* obj = doc.attribute(step, "obj");
  echoed_doc_ = &doc;
  echoed_step_ = step;
  echoed_obj_ = obj;
  const echoed_step event = {tag,           obj,
                             is_tag(tag, "inc") ? doc.attribute(step, "file") : nullptr,
                             echoed.xml,    echoed.length,
                             from.opened_path(), from.step_line(step), script_serial_};
  // The do-while needs at least one step listener. advance comes here only with follows_steps_
  // set, which add_listener does together with filling this list.
  run_listener* const* l = step_listeners_.data();
  run_listener* const* end = l + step_listeners_.size();
  do {
    (*l)->step_echoed(event);
  } while (++l != end);
}

// Moves to the next step and echoes it. A script that has ended gives way to the one that included
// it, and at depth 0 to the next of the queue; when that is used up, no current step is left,
// which run takes as the end.
void test_engine::advance() {
  echoed_step_ = XML_NONE;
  // Looked at before each step, even a held one, so that a failed write or a stop signal ends the
  // run here and not after further steps.
  if (writer_.write_error() != 0 || stop_signal_received() != 0) stop_if_asked();
  while (!hold_) {
    if (reader().is_open()) {
      uint16_t step;
      script_status status = reader().next_step(&step);
      if (status == script_status::READY) {
        reader().set_current(step);
        if (follows_steps_) {
          echo_to_listeners(step);
        } else {
          writer_.echo(reader().document(), step);
        }
        return;
      }
      if (status != script_status::ENDED) read_failed(status);
    }
    if (depth_ > 0) {
      // The including reader still stands on its inc step, so the next turn reads the step after
      // it.
      leave_include();
      continue;
    }
    load_script(nullptr);
    if (!reader().is_open()) return;
  }
  hold_ = false;
  // A held script may be open without a step taken yet; its first element then becomes the current
  // step.
  if (reader().current() == XML_NONE && reader().is_open()) {
    reader().set_current(reader().document().first_child(XML_ELEMENT, reader().steps()));
  }
}

void test_engine::run() {
  load_script(nullptr);
  advance();
  while (current_step() != XML_NONE) {
    uint16_t step = current_step();
    // The calls made by an object take chk steps and move the current step on. The mark keeps the
    // place of the step the loop runs, which tell names in its "while running" line.
    reader().mark(step);
    // The level has to be kept with the mark, since calls may enter or leave includes before the
    // object returns.
    loop_depth_ = depth_;
    const xml_io& doc = reader().document();
    const char* tag = doc.node_text(step);
    if (is_tag(tag, "exe")) {
      const char* name = step_obj(doc, step);
      if (!name) {
        diagnostic_note("step: %s", step_text(reader(), step).c_str());
        test_engine::error("obj missing");
      }
      test_object* object = find_object(name);
      if (!object) {
        const char* names[NAMES_LISTED_MAX];
        // The count has to cover all objects and not just the names stored: with 13 objects the
        // number is shown, with 12 the whole list.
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
      // The object may take further steps through next_check, so depth_ can differ afterwards. A
      // loop_depth_ above depth_ means that the marked reader was deleted by leave_include and
      // must not be touched.
      object->exe(step);
      // Its calls are over: what goes wrong from here is no longer its doing.
      if (loop_depth_ <= depth_) readers_[loop_depth_]->mark(XML_NONE);
    } else if (is_tag(tag, "inc")) {
      // Only opens the script; the advance below takes its first step.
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
  end_run(SCRIPT_PASSED, RUN_COMPLETED);
}

// Returns the next step if it is a chk step for name, otherwise XML_NONE. A step that does not fit
// stays current, so that a diagnostic can show it as the expected one. A caller that leaves it to
// the step loop has to call hold first, or the loop's advance passes over it.
uint16_t test_engine::next_check(const char* name) {
  advance();
  uint16_t step = current_step();
  if (step == XML_NONE) return XML_NONE;
  const xml_io& doc = reader().document();
  const char* tag = doc.node_text(step);
  if (is_tag(tag, "chk")) {
    const char* obj = step_obj(doc, step);
    return obj && name && xml_same_text(obj, name) ? step : XML_NONE;
  }
  if (is_tag(tag, "inc")) {
    enter_include(step);
    // The expected check may be the first step of the included script, or of one nested in it, so
    // the search goes on inside.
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
  // The new reader goes to index depth_ + 1, so readers_ needs INCLUDE_DEPTH_MAX + 1 places.
  if (depth_ >= INCLUDE_DEPTH_MAX) {
    debug_print("include nesting too deep: %s would be level %u of at most %u", file, depth_ + 1,
                INCLUDE_DEPTH_MAX);
    test_engine::error("include nesting too deep");
  }
  char* buffer = static_cast<char*>(engine_allocate(nullptr, buffer_size_));
  readers_[depth_ + 1] = new script_reader(buffer, buffer_size_, true, scratch_);
  // Taken before depth_ grows, because reader() means the new reader from then on. The file name
  // may point into the including document, which stays in memory below the new reader.
  std::string folder = reader().folder();
  ++depth_;
  load_script(file, folder.c_str());
}

void test_engine::leave_include() {
  delete readers_[depth_];
  readers_[depth_] = nullptr;
  --depth_;
  // The including script goes on under a new serial, so that listeners can tell its later steps
  // from those before the include and from those of the included script.
  if (++script_serial_ == 0) ++script_serial_;
}

void test_engine::debug_write(const char* text, uint32_t length) {
  bool written = writer_.debug_entry(text, length);
  // The start of the latest entry is kept for diagnostics even if the document did not take it.
  // last_debug_ needs one byte more than DEBUG_KEPT_MAX for the closing zero.
  uint32_t kept = length < DEBUG_KEPT_MAX ? length : DEBUG_KEPT_MAX;
  memcpy(last_debug_, text, kept);
  last_debug_[kept] = 0;
  last_debug_length_ = kept;
  if (!written) return;  // the listeners stop where the document did
  for (run_listener* l : step_listeners_) l->debug_entry(text, length);
}

void test_engine::add_object(const char* name) {
  const char* colour = writer_.add_object(name);
  for (run_listener* l : listeners_) l->object_added(name ? name : "", colour);
}

// Ends the run through error. The actual call is written as a debug entry and kept in actual_
// first, since tell prints it under "actual:". The expected text is empty when the reader stands
// on no step.
void test_engine::check_failed(const char* cause, const char* object, const char* operation, const char* actual,
                               uint32_t length) {
  debug_write(actual, length);
  actual_.assign(actual, length < DEBUG_KEPT_MAX ? length : DEBUG_KEPT_MAX);
  has_actual_ = true;
  if (!listeners_.empty()) {
    std::string expected = on_current_step(reader()) ? step_text(reader(), reader().current()) : "";
    const checked_call call = {object, operation, expected.c_str(), actual, length};
    for (run_listener* l : listeners_) l->check_failed(call);
  }
  test_engine::error(cause);
}

void test_engine::on_check_passed(const char* object, const char* operation) {
  if (update_ && !update_->empty() && on_current_step(reader()) && update_->touches(reader().opened_path())) {
    // File and offset identify a step, so a second include of the same script finds the update
    // made in the first. The call matched the old text in the file, which contradicts the recorded
    // update, so the check fails after all.
    const updated_step* before = update_->find(reader().opened_path(), reader().position(reader().current()).offset);
    if (before) {
      debug_print("the step was updated earlier in the run to %s", before->actual.c_str());
      diagnostic_note("not updated: the step was updated earlier in the run to another call, and this call is "
                      "its old expectation");
      test_engine::error("check failed");
    }
  }
  const checked_call call = {object, operation, nullptr, nullptr, 0};
  for (run_listener* l : check_listeners_) l->check_passed(call);
}

// A check names its object: the registered object tells its kind; a name
// that is no object (the message store's factories) is its kind.
void test_engine::on_interface_used(const char* kind, const char* object, const char* tag, bool call) {
  if (!kind) {
    const test_object* found = find_object(object);
    kind = found && found->kind() ? found->kind() : object;
  }
  const used_interface used = {kind, tag, call};
  for (run_listener* l : interface_listeners_) l->interface_used(used);
}

// The call that came is the step's expectation from here on; the debug
// entries say so where the check record would have ended the run.
bool test_engine::step_updated(const char* object, const char* operation, const char* record, uint32_t length,
                               const char* step, uint32_t step_length) {
  // True means that the call was taken in place of the step and the run may go on; false leaves
  // the failure to the caller, with a note of the reason where one applies.
  script_reader& at = reader();
  if (!update_ || !on_current_step(at)) return false;
  struct stat file;
  // A pipe, for example, gives its content only once, so only a regular file qualifies.
  if (stat(at.opened_path(), &file) != 0 || !S_ISREG(file.st_mode)) {
    diagnostic_note("not updated: %s is not a file that can be read again", at.opened_path());
    return false;
  }
  script_position position = at.position(at.current());
  updated_step updated;
  updated.script = at.opened_path();
  updated.offset = position.offset;
  updated.line = position.line;
  updated.column = position.column;
  updated.expected = step_text(at, at.current());
  updated.actual.assign(step, step_length);
  const updated_step* before = update_->find(updated.script, updated.offset);
  // One step can have only one new expectation. If the step at offset 120 was updated to call A, a
  // later A at the same place is accepted again, while a call B is refused.
  if (before && before->actual != updated.actual) {
    diagnostic_note("not updated: the step was updated earlier in the run to another call: %s",
                    before->actual.c_str());
    return false;
  }
  // The notes of the difference go with the update, not into a later diagnostic.
  script_update::verdict verdict = update_->take(updated, take_diagnostic_notes());
  debug_write(record, length);
  // Still a failed check to those who follow them; only the run goes on.
  const checked_call call = {object, operation, updated.expected.c_str(), record, length};
  for (run_listener* l : listeners_) l->check_failed(call);
  debug_print("step updated: %s:%u:%u%s", updated.script.c_str(), updated.line, updated.column,
              verdict == script_update::verdict::AGAIN ? " (again, to the same call)" : "");
  // Makes end_run report the running script as failed even if it reaches its end.
  running_updated_ = true;
  return true;
}

// Like a test error at the first updated step, but the run has ended: the
// error entry closes the document's steps and no step follows.
void test_engine::fail_updated_run() {
  const updated_step& first = update_->first();
  bool in_document = writer_.error_entry("check failed", first.script.c_str());
  std::string path = terminal_text(first.script.c_str());
  std::string text = path + ":" + std::to_string(first.line) + ":" + std::to_string(first.column) +
                     ": error: check failed\n  " + std::to_string(update_->count()) +
                     (update_->count() == 1 ? " step was" : " steps were") +
                     " updated from the calls that came; the run fails until the .new scripts replace the scripts";
  run_failure failure;
  failure.kind = run_failure::TEST_ERROR;
  failure.file = first.script.c_str();
  failure.line = first.line;
  failure.column = first.column;
  failure.cause = "check failed";
  failure.text = text.c_str();
  failure.script = first.script.c_str();
  failure.in_document = in_document;
  // Keeps a later tell, and the warning in finish, from adding a second diagnostic.
  told_ = true;
  for (run_listener* l : listeners_) l->error(failure);
  printf("Error: %s\n", "check failed");
  // raise_failure would mark the running script as failed in any case. Here it fails only if one
  // of its own steps was updated; earlier scripts got their outcome when the queue moved on.
  end_run(running_updated_ ? SCRIPT_FAILED : SCRIPT_PASSED, RUN_FAILED);
}

void test_engine::write_updates() {
  // Both finish and process_ending come here, so one run can do so twice. stopped_at_ is filled
  // when tell describes an error while updates are on.
  if (update_) update_->write_files(stopped_at_);
}

// Written before the check of it is looked up, so that a diagnostic of
// that check can name it.
void test_engine::assertion_raised(const char* text) {
  if (text && text[0]) snprintf(last_assertion_, sizeof last_assertion_, "%s", text);
  debug_print("ASSERT: %s", text);
}

void test_engine::assertion_ended_run() { end_run(SCRIPT_PASSED, RUN_ASSERTED); }

void test_engine::code_under_test_ended(int status) {
  if (status == 0) {
    end_run(SCRIPT_PASSED, RUN_CUT_SHORT);
    return;
  }
  // Added before tell, which collects the pending notes.
  if (last_debug_[0]) diagnostic_note("last trace: %s", last_debug_);
  tell("the code under test cannot continue", run_failure::CODE_UNDER_TEST_ENDED, true);
  // tell returns at once if a diagnostic was given before, and the run would then still count as
  // going; this ends it as failed.
  if (ending_ == RUN_GOING) fail_plainly(run_failure::ENDED_EARLY, "the code under test cannot continue", "");
}

void test_engine::finish() {
  if (!told_ && ending_ == RUN_ASSERTED && queue_next_ < queue_count_) {
    // One note for each waiting script, gathered first because tell puts them into the warning.
    // The warning itself leaves ending_ at RUN_ASSERTED.
    for (uint32_t i = queue_next_; i < queue_count_; ++i) diagnostic_note("not run: %s", queue_[i]);
    tell("an expected assertion ended the run", run_failure::WARNING);
  }
  write_updates();
  if (!close_result()) result_write_failed();
}

bool test_engine::close_result() {
  bool whole = writer_.finish();
  // finish and result_write_failed can both get here in one run; the flag lets the listeners hear
  // of the closing once.
  if (!result_closed_ && writer_.finished()) {
    result_closed_ = true;
    for (run_listener* l : listeners_) l->result_closed(writer_.path(), writer_.write_error());
  }
  return whole;
}

// Nothing more reaches the document, so there is no error entry.
void test_engine::result_write_failed() {
  output_failure failure;
  failure.cause = "result write failed";
  failure.what = "result document";
  failure.path = writer_.path();
  failure.error = writer_.write_error();
  failure.is_result = true;
  output_failed(failure);
  printf("Error: %s\n", "result write failed");
  close_result();  // closed, and the listeners are told
  end_process(1);
}

// While the run is going, an output that cannot be written ends it as failed. After that it only
// sets output_failed_, which makes process_ending turn status 0 into 1.
void test_engine::output_failed(const output_failure& given) {
  output_failure failure = given;
  failure.ends_run = ending_ == RUN_GOING;
  for (run_listener* l : listeners_) l->output_failed(failure);
  if (!failure.ends_run) {
    output_failed_ = true;
    return;
  }
  // The run ends here: what was running failed, as with a test error.
  std::string detail = std::string(": ") + (failure.path ? failure.path : "") + ": " +
                       strerror(failure.error != 0 ? failure.error : EIO);
  // The detail reads ": PATH: REASON"; an error number of 0 is shown as EIO, so that the reason
  // never says success.
  fail_plainly(run_failure::OUTPUT_FAILED, failure.cause ? failure.cause : "", detail);
}

// Describes a failure by script and cause alone, without line or step. The script is the one from
// the queue, even when an included one is being read. A detail takes the place of the last debug
// entry, and "module_test" stands in when no script runs.
void test_engine::fail_plainly(run_failure::kind_t kind, const char* cause, const std::string& detail) {
  const char* script = running_ != NO_SCRIPT ? queue_[running_] : "";
  std::string text = std::string(script[0] ? script : "module_test") + ": error: " + cause;
  if (!detail.empty()) {
    text += detail;
  } else if (last_debug_length_ > 0) {
    text += "\nlast debug entry: ";
    text += last_debug_;
  }
  run_failure failure;
  failure.kind = kind;
  failure.file = script;
  failure.cause = cause;
  // Points into the local text, so a listener that wants to keep it has to copy it.
  failure.text = text.c_str();
  raise_failure(failure);
}

void test_engine::raise_failure(const run_failure& failure) {
  // The listeners hear of the error before end_run tells them that the script has ended.
  for (run_listener* l : listeners_) l->error(failure);
  end_run(SCRIPT_FAILED, RUN_FAILED);
}

// Settles a run that is still going and gives the final exit status: 0 becomes 1 after a failed
// run or output, any other status stays. A second call returns its status unchanged.
int test_engine::process_ending(int status) {
  if (process_ended_) return status;
  process_ended_ = true;
  if (ending_ == RUN_GOING) {
    if (status != 0) {
      char cause[64];
      snprintf(cause, sizeof cause, "the run ended with status %d", status);
      fail_plainly(run_failure::ENDED_EARLY, cause, "");
    } else {
      end_run(SCRIPT_PASSED, RUN_CUT_SHORT);
    }
  }
  // Comes after the ending is settled and before run_ended, which gets the status as passed in and
  // not the one returned.
  write_updates();
  for (run_listener* l : listeners_) l->run_ended(ending_, status);
  return status == 0 && (ending_ == RUN_FAILED || output_failed_) ? 1 : status;
}

void test_engine::out_of_memory() { test_engine::error("out of memory"); }

// Every step is a point where a test error may end the run, so the run can
// stop there as well.
void test_engine::stop_if_asked() {
  // Comes first because a document that can no longer be written could not take the error entry of
  // a stop signal either.
  if (writer_.write_error() != 0) result_write_failed();
  int signal_number = stop_signal_received();
  if (signal_number == 0) return;
  debug_print("stopped by %s", signal_name(signal_number));
  test_engine::error(STOP_CAUSE);
}

void test_engine::error(const char* cause) {
  // A call the stop signal broke off (the open of a script, say) fails with
  // a cause of its own; what ended the run is the signal.
  int signal_number = stop_signal_received();
  // stop_if_asked has already written its debug entry when it passes STOP_CAUSE, so only other
  // causes are logged and replaced here.
  if (signal_number != 0 && (!cause || strcmp(cause, STOP_CAUSE) != 0)) {
    debug_print("stopped by %s: %s", signal_name(signal_number), cause ? cause : "");
    cause = STOP_CAUSE;
  }
  // Has to be written before finish closes the document; the result tells the listeners whether
  // the error can be found there.
  bool in_document = writer_.error_entry(cause, reader().path());
  tell(cause ? cause : "", run_failure::TEST_ERROR, false, in_document);
  printf("Error: %s\n", cause ? cause : "");
  finish();
  end_process(1);
}

std::string test_engine::step_text(const script_reader& from, uint16_t step) const {
  // The string starts as 4096 zero bytes, so strlen below finds the end of what was encoded. A
  // step that does not fit is shown as its summary and " ...".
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
void test_engine::tell(const char* cause, run_failure::kind_t kind, bool always_name_loop, bool in_document) {
  if (told_) return;
  told_ = true;
  const char* severity = kind == run_failure::WARNING ? "warning" : "error";
  // Starts at the reader in use and goes down by one if an include could not be opened, since the
  // place is then in the script that names it.
  uint32_t level = depth_;
  const script_reader& failing = *readers_[level];
  bool has_at = false;
  bool on_current = false;
  bool on_last_step = false;  // the place is the row the trace page showed last
  script_position at = {};
  std::string notes;
  if (failing.failure().stop.known) {
    has_at = true;
    at = failing.failure().stop.at;
    notes += "  found " + terminal_text(failing.failure().stop.found) + "\n";
  } else if (!failing.failure().reasons.empty()) {
    add_indented(notes, terminal_text(failing.failure().reasons.c_str(), "\n").c_str());
    // At level 0 no inc step exists to point at, so the diagnostic of a script from the queue that
    // does not open has no line or column.
    if (failing.failure().open_failed && level > 0) {
      --level;
      has_at = on_last_step = true;
      at = readers_[level]->position(readers_[level]->current());
    }
  } else if (failing.current() != XML_NONE) {
    has_at = on_current = true;
    on_last_step = level == depth_;
    at = readers_[level]->position(failing.current());
  } else if (loop_depth_ == level && failing.has_marked()) {
    // No step is current because the scripts ended, but the loop's mark still holds the place of
    // the step whose object made the call.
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
  if (update_ && kind != run_failure::WARNING) {
    // Only the heading line, without its line feed; write_updates passes it on.
    stopped_at_ = text.substr(0, text.size() - 1);
  }
  // Counts down from level - 1 to 0: at level 2 it names readers 1 and 0, at level 0 none. Each of
  // them still stands on its inc step, which gives the line.
  for (uint32_t k = level; k-- > 0;) {
    snprintf(line, sizeof line, "  included from %s:%u\n", terminal_text(readers_[k]->opened_path()).c_str(),
             readers_[k]->position(readers_[k]->current()).line);
    text += line;
  }

  if (is_check_cause(cause)) {
    if (strcmp(cause, "chk failed") == 0 && last_assertion_[0]) {
      notes += "  unexpected assertion: " + terminal_text(last_assertion_) + "\n";
    }
    if (on_current) {
      notes += "  expected: " + terminal_text(step_text(where, where.current()).c_str(), "\n    ") + "\n";
    } else {
      notes += "  expected: no further step: the scripts end here\n";
    }
    if (has_actual_) notes += "  actual:   " + terminal_text(actual_.c_str(), "\n    ") + "\n";
  }
  std::string pending = take_diagnostic_notes();
  add_indented(notes, pending.c_str());

  // A loop_depth_ above depth_ belongs to a reader already deleted, so there is no step to name.
  script_reader* loop = loop_depth_ <= depth_ ? readers_[loop_depth_] : nullptr;
  if (loop && loop->has_marked()) {
    script_position running = loop->marked_position();
    // The line is left out when the heading already points at the marked step, that is at the same
    // level and offset. An exe step at offset 200 that fails itself is not named twice; a chk step
    // at offset 260 taken by its calls brings the line.
    if (always_name_loop || !(has_at && loop_depth_ == level && running.offset == at.offset)) {
      char summary[160];
      loop->marked_summary(summary, sizeof summary);
      snprintf(line, sizeof line, "  while running %s at %s:%u:%u\n", terminal_text(summary).c_str(),
               terminal_text(loop->opened_path()).c_str(), running.line, running.column);
      notes += line;
    }
  }
  // The last debug entry is a fallback, shown only when nothing else explains the failure.
  if (notes.empty() && last_debug_[0]) notes = "  last debug entry: " + terminal_text(last_debug_, "\n    ") + "\n";
  text += notes;
  // Drops the last line feed, as print_diagnostic writes one itself.
  text.pop_back();

  run_failure failure;
  failure.kind = kind;
  failure.file = where.opened_path();
  failure.line = has_at ? at.line : 0;
  failure.column = has_at ? at.column : 0;
  failure.cause = cause;
  failure.text = text.c_str();
  failure.at_last_step = on_last_step;
  // This is the script being read, while file is the one the place lies in; the two differ when an
  // include could not be opened.
  failure.script = reader().path();
  failure.in_document = in_document;
  if (kind == run_failure::WARNING) {
    // A warning returns before raise_failure, so it leaves the ending of the run as it is.
    for (run_listener* l : listeners_) l->warning(failure);
    return;
  }
  raise_failure(failure);
}
