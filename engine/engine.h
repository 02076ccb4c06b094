// The one test engine: reads the queued scripts (and the scripts they
// include), walks their steps, hands "exe" steps to test objects, lets them
// consume "chk" steps, and writes the XML result document. main builds it;
// it owns its script buffers, the script document and the result file for
// the life of the process and is never destroyed there.
#pragma once
#include <cstdint>
#include <cstdio>

#include "foundation/xml_io.h"
#include "engine/engine_api.h"

constexpr uint32_t SCRIPT_BUFFER_SIZE = 200000;  // script text held at once
constexpr uint32_t SCRIPT_QUEUE_START = 100;     // paths queued before the queue grows
constexpr uint32_t OBJECTS_LIST_START = 10000;   // bytes of object entries before the list grows
constexpr uint32_t INCLUDE_DEPTH_MAX = 32;       // nested "inc" levels, each with its own buffer
constexpr uint32_t DEBUG_TEXT_MAX = 7999;        // characters of one debug_print entry
constexpr uint32_t TRACE_TEXT_MAX = 1999;        // characters of one trace_print entry

// Ends the process with status once standard output, standard error and the
// result file are flushed. No static destructor runs afterwards, so nothing
// can reach the registry or the engine after the document was closed.
[[noreturn]] void end_process(int status);

// The including script's reading position while an included script runs.
struct include_frame;
// The document and buffer that compaction copies through.
struct compaction_scratch;

class test_engine final : public test {
 public:
  // buffer: size bytes for the text of top-level scripts (the caller keeps it
  // alive). result_path null: the document goes to standard output.
  test_engine(char* buffer, uint32_t size, const char* result_path);
  // Only for hosts that build more than one engine (unit tests): closes the
  // files and releases what the engine allocated; current_engine is cleared.
  ~test_engine();

  void run() override;
  void add_script(const char* path) override;
  void finish() override;
  uint16_t next_check(const char* name) override;
  void hold() override;
  xml_io* script_doc() override { return &script_document; }
  // Called qualified inside the engine (test_engine::error), so that the
  // compiler knows that the call does not return.
  [[noreturn]] void error(const char* cause) override;
  void add_object(const char* name) override;
  void debug_write(const char* text, uint32_t length) override;

  // Loads path, or the next queued script when path is null; without one the
  // steps element stays XML_NONE.
  void load_script(const char* path);
  // Moves to the next step and echoes it; no current step after the last one.
  void advance();

 private:
  // The step after the current one, closed or ending with the file; XML_NONE
  // when the current script has no further step. Reads on as needed.
  uint16_t next_step();
  // Parses the next portion of held text, compacts the document or reads
  // more of the file so that open (an unfinished step, or XML_NONE between
  // steps) can go on. False when the script's text is used up.
  bool read_on(uint16_t open);
  // Hands the parser the held text up to as far as the free node entries
  // surely hold. False when that adds nothing (the table is the limit).
  bool parse_portion();
  // Keeps only the path test/steps and open with the text not yet parsed,
  // at the start of the script buffer.
  void compact(uint16_t open);
  // Appends the next bytes of the script file to the held text.
  void read_file();
  void check_status();
  [[noreturn]] void step_too_large(uint16_t open);
  void find_steps();
  void enter_include(uint16_t step);
  void pop_include();
  void echo(uint16_t step);
  void write_error_entry(const char* cause);
  // Writes text so that the document stays well-formed: bytes XML does not
  // allow become the four characters \xNN, and inside a CDATA section "]]>"
  // is split over two sections.
  void write_clean(const char* text, size_t length, bool in_cdata);
  void write_text(const char* text);

 public:
  // The engine's state; tests look at the reading position.
  char* script_buffer;
  uint32_t buffer_size;
  int32_t last_read_count;
  const char** script_queue;  // room for SCRIPT_QUEUE_START paths, doubled when full
  const char* current_script_path;
  uint32_t queue_count;  // 32 bits: a grown queue must not wrap
  uint32_t queue_next;
  FILE* script_file;
  FILE* result_file;
  xml_io script_document;
  uint16_t steps_element;
  uint16_t current_step;
  include_frame* include_stack;
  uint8_t hold_flag;
  uint32_t colour_counter;
  char* objects_list;
  uint32_t objects_length;
  uint32_t objects_capacity;
  uint32_t queue_capacity;
  uint32_t held;    // bytes of script text in the buffer, a zero byte after them
  uint32_t handed;  // bytes of it handed to the parser so far
  bool file_ended;  // the script file has no more bytes
  uint32_t include_depth;
  char* echo_buffer;  // one step's XML text; allocated once, doubled when a step needs more
  uint32_t echo_capacity;
  compaction_scratch* scratch;  // allocated at the first compaction
  bool finished;                // the document is closed; nothing more is written to it
};
