// The one test engine, the step loop: walks the steps of the queued scripts
// (and of the scripts they include), hands "exe" steps to test objects and
// lets them consume "chk" steps. Each open script is a script_reader (one for
// the queue, one more per "inc" level); the result_writer writes the
// document. The engine also keeps what became of the run (which script runs,
// how the run ended, the last debug entry, the actual call of a failed
// check) and raises each event of it once to its listeners
// (reports/run_listener.h): every output but the document is one. main
// builds the engine; it owns the readers, their buffers (but the first,
// which main lends) and the writer for the life of the process and is never
// destroyed there.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "engine/process.h"
#include "engine/result_writer.h"
#include "engine/script_update.h"
#include "engine/script_reader.h"
#include "foundation/xml_io.h"
#include "reports/run_listener.h"

constexpr uint32_t SCRIPT_BUFFER_SIZE = 200000;  // script text held at once, per reader
constexpr uint32_t SCRIPT_QUEUE_START = 100;     // paths queued before the queue grows
constexpr uint32_t INCLUDE_DEPTH_MAX = 32;       // nested "inc" levels, each with its own buffer

class test_engine final : public test, public process_owner, public output_monitor {
 public:
  // buffer: size bytes for the text of top-level scripts (the caller keeps it
  // alive); included scripts get buffers of the same size. Opens nothing:
  // open does, once the listeners and the scripts are known.
  test_engine(char* buffer, uint32_t size);
  // The same, then open(result_path) at once.
  test_engine(char* buffer, uint32_t size, const char* result_path);
  // Only for hosts that build more than one engine (unit tests): closes the
  // files and releases what the engine allocated; current_engine is cleared.
  ~test_engine();

  // Raises every later event to listener too (not owned; it must outlive
  // the run).
  void add_listener(run_listener* listener);
  // -update: a step whose call came with other arguments or data takes
  // that call as its expectation, update notes it, and the run goes on;
  // the run still fails (not owned; it must outlive the run).
  void set_update(script_update* update);
  // The run starts: the listeners hear of the scripts queued so far. Once.
  void start();
  // Opens the document (after start, which it calls when needed);
  // result_path null: standard output. A file that does not open is the
  // test error "file open failed".
  void open(const char* result_path);

  void run() override;
  void add_script(const char* path) override;
  // A document that did not reach its file whole ends the process here
  // with "result write failed" and status 1.
  void finish() override;
  uint16_t next_check(const char* name) override;
  void hold() override;
  xml_io* script_doc() override { return &reader().document(); }
  // Called qualified inside the engine (test_engine::error), so that the
  // compiler knows that the call does not return.
  [[noreturn]] void error(const char* cause) override;
  void add_object(const char* name) override;
  void debug_write(const char* text, uint32_t length) override;
  [[noreturn]] void check_failed(const char* cause, const char* object, const char* operation, const char* actual,
                                 uint32_t length) override;
  bool step_updated(const char* object, const char* operation, const char* record, uint32_t length, const char* step,
                    uint32_t step_length) override;
  void assertion_raised(const char* text) override;
  void assertion_ended_run() override;
  void code_under_test_ended(int status) override;

  // An output could not be written (a listener's own, or the JUnit file at
  // the start): told to every listener; while the run goes it fails the
  // running script, later it is an error of the runner.
  void output_failed(const output_failure& failure) override;

  // Loads path into the current reader, or the next queued script when path
  // is null; without one no script is open. A path that does not open is
  // tried in folder too, when one is given.
  void load_script(const char* path, const char* folder = nullptr);
  // Moves to the next step and echoes it; no current step after the last one.
  void advance();

  // The step the loop stands on, in script_doc(); XML_NONE when none.
  uint16_t current_step() const { return reader().current(); }
  // Where a step of script_doc() stands in the file of the current script.
  script_position step_position(uint16_t step) { return reader().position(step); }
  uint32_t queued_count() const { return queue_count_; }
  // Scripts entered by "inc" and not yet left.
  uint32_t include_depth() const { return depth_; }
  // How the run ended so far (RUN_GOING while it goes).
  run_ending ending() const { return ending_; }

 private:
  // What the process tells the engine.
  int process_ending(int status) override;
  [[noreturn]] void out_of_memory() override;
  void on_check_passed(const char* object, const char* operation) override;
  void on_interface_used(const char* kind, const char* object, const char* tag, bool call) override;
  void echo_to_listeners(uint16_t step);
  // -update: the run that went to its end fails at the first updated step.
  void fail_updated_run();
  // -update: the .new files, once, when the run ends.
  void write_updates();

  script_reader& reader() { return *readers_[depth_]; }
  const script_reader& reader() const { return *readers_[depth_]; }
  void enter_include(uint16_t step);
  void leave_include();
  // A write of the document failed: "Error: result write failed", status 1.
  [[noreturn]] void result_write_failed();
  // Ends the run at a step when the document failed or a stop signal came.
  void stop_if_asked();
  // The current reader answered status (FAILED or STOPPED): ends the run.
  [[noreturn]] void read_failed(script_status status);
  // Closes the document; the listeners hear of it once. False when it did
  // not reach its file whole.
  bool close_result();
  // The diagnostic of a run that ends here with cause: raised as the failure
  // of kind (or the warning). Positions are computed only now.
  // always_name_loop: name the step the loop runs even where the place is
  // that step.
  void tell(const char* cause, run_failure::kind_t kind, bool always_name_loop = false, bool in_document = false);
  // The failure of a run that ends without a diagnostic of its own: "FILE:
  // error: CAUSE" (FILE the running script), then detail, else the last
  // debug entry.
  void fail_plainly(run_failure::kind_t kind, const char* cause, const std::string& detail);
  // Raises the failure and ends the running script with it.
  void raise_failure(const run_failure& failure);
  // The running script ends with outcome; the run ends as ending.
  void end_run(script_outcome outcome, run_ending ending);
  // The step as the echo writes it, on one or more lines.
  std::string step_text(const script_reader& reader, uint16_t step) const;

  uint32_t buffer_size_;
  const char** queue_ = nullptr;  // room for queue_capacity_ paths, doubled when full
  uint32_t queue_capacity_ = SCRIPT_QUEUE_START;
  uint32_t queue_count_ = 0;  // 32 bits: a grown queue must not wrap
  uint32_t queue_next_ = 0;
  compaction_scratch scratch_;
  // readers_[0] reads the queued scripts; readers_[1 .. depth_] the included
  // ones, innermost last.
  script_reader* readers_[INCLUDE_DEPTH_MAX + 1] = {};
  uint32_t depth_ = 0;
  uint32_t loop_depth_ = 0;  // the reader whose marked step the step loop runs
  bool hold_ = false;
  bool told_ = false;  // a diagnostic was made
  result_writer writer_;
  bool result_closed_ = false;

  std::vector<run_listener*> listeners_;
  std::vector<run_listener*> step_listeners_;  // those that follow every step
  bool follows_steps_ = false;                  // step_listeners_ is not empty
  // The "obj" of the step echoed last to them, which the step loop or the
  // check asks for next; kept until the next advance.
  const xml_io* echoed_doc_ = nullptr;
  uint16_t echoed_step_ = XML_NONE;
  const char* echoed_obj_ = nullptr;
  uint32_t script_serial_ = 0;  // changes as the reader or its script does (see echoed_step)
  const char* step_obj(const xml_io& doc, uint16_t step) const {
    return step == echoed_step_ && &doc == echoed_doc_ ? echoed_obj_ : doc.attribute(step, "obj");
  }
  std::vector<run_listener*> check_listeners_;  // those that follow every passed check
  std::vector<run_listener*> interface_listeners_;  // those that follow the doubles' events and calls
  bool run_started_ = false;
  bool process_ended_ = false;

  // What became of the run, kept as its events pass.
  static constexpr uint32_t NO_SCRIPT = UINT32_MAX;
  static constexpr uint32_t DEBUG_KEPT_MAX = 2000;  // bytes of the last debug entry a diagnostic quotes
  uint32_t running_ = NO_SCRIPT;  // queue index of the running script
  run_ending ending_ = RUN_GOING;
  bool output_failed_ = false;    // an output failed once the run had ended
  char last_debug_[DEBUG_KEPT_MAX + 1] = {};
  uint32_t last_debug_length_ = 0;
  char last_assertion_[256] = {};  // the text of the last assertion raised
  std::string actual_;             // the actual call of the failed check, cut as the last debug entry
  bool has_actual_ = false;

  script_update* update_ = nullptr;
  bool running_updated_ = false;  // a step of the running script was updated
  std::string stopped_at_;         // -update: the headline of the failure that stopped the run
};
