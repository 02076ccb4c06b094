// One open script: its file, its text buffer, the incremental parse of that
// text into the script document, reading on and compaction, and the step the
// step loop stands on. The engine keeps one reader for the top-level scripts
// and pushes one per "inc" level; nothing else reads script files.
#pragma once
#include <cstdint>
#include <cstdio>

#include "foundation/xml_io.h"

// The document and buffer that compaction copies through. One is shared by
// every reader of an engine (only one compacts at a time); its buffer is
// allocated at the first compaction.
struct compaction_scratch {
  char* buffer = nullptr;
  xml_io document{nullptr};
  compaction_scratch() = default;
  ~compaction_scratch();
  compaction_scratch(const compaction_scratch&) = delete;
  compaction_scratch& operator=(const compaction_scratch&) = delete;
};

// Test errors (a file that cannot be opened or read, a syntax error, a
// missing "test" or "steps" element, a step too large) end the run through
// current_engine->error and never return.
class script_reader {
 public:
  // buffer: size bytes for the script text. owned: the reader frees it with
  // malloc's free when it is destroyed; otherwise the caller keeps it alive.
  script_reader(char* buffer, uint32_t size, bool owned, compaction_scratch& scratch);
  ~script_reader();
  script_reader(const script_reader&) = delete;
  script_reader& operator=(const script_reader&) = delete;

  // Closes the script that was open, opens path (the text is not copied) and
  // reads until its "steps" element is found. No current step afterwards.
  void open(const char* path);
  // Closes the file; the document is emptied. The path stays for the error
  // entry of a later test error.
  void close();

  // The step after the current one, closed or ending with the file; XML_NONE
  // when the script has no further step. Reads on as needed, which may
  // compact the document: step indices taken before are then stale.
  uint16_t next_step();

  bool is_open() const { return steps_ != XML_NONE; }
  const char* path() const { return path_; }
  xml_io& document() { return document_; }
  const xml_io& document() const { return document_; }
  uint16_t steps() const { return steps_; }
  // The step the loop stands on (XML_NONE before the first one).
  uint16_t current() const { return current_; }
  void set_current(uint16_t step) { current_ = step; }

 private:
  // Compacts the document or reads more of the file, as the parser's status
  // asks, so that open (an unfinished step, or XML_NONE between steps) can go
  // on, and parses again. False when the script's text is used up.
  bool read_on(uint16_t open);
  // Keeps only the path test/steps and open with the text not yet parsed,
  // at the start of the script buffer.
  void compact(uint16_t open);
  // Appends the next bytes of the script file to the held text.
  void read_file();
  void find_steps();
  [[noreturn]] void syntax_error();
  [[noreturn]] void step_too_large(uint16_t open);

  char* buffer_;
  uint32_t size_;
  bool owned_;
  compaction_scratch& scratch_;
  xml_io document_;
  const char* path_ = "";
  FILE* file_ = nullptr;
  bool file_ended_ = true;  // the script file has no more bytes
  uint32_t held_ = 0;       // bytes of script text in the buffer, a zero byte after them
  uint16_t steps_ = XML_NONE;
  uint16_t current_ = XML_NONE;
};
