// The result document: its opening, the echo of every step reached, debug
// entries, the one error entry, the objects section and the closing tags.
// Owned by the engine; every byte of the document passes through here, and
// this is the one place that makes text safe for it. It reports nothing: the
// engine raises the events of what it wrote (reports/run_listener.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/write_back.h"
#include "foundation/xml_io.h"

constexpr uint32_t ECHO_BUFFER_START = 200000;  // bytes of one step's echo before the buffer grows
constexpr uint32_t OBJECTS_LIST_START = 10000;  // bytes of object entries before the list grows

// The text of a step as the writer encoded it (before cleaning); null when
// nothing was written.
struct echo_text {
  const char* xml;
  size_t length;
};

class result_writer {
 public:
  result_writer() = default;
  ~result_writer();
  result_writer(const result_writer&) = delete;
  result_writer& operator=(const result_writer&) = delete;

  // Opens path for writing (null: standard output) and writes the opening
  // of the document. False when the file cannot be opened.
  bool open(const char* path);
  // Whether a document is open, not yet closed and every write so far
  // succeeded: nothing is written otherwise.
  bool is_writing() const { return file_ && !finished_ && write_error_ == 0; }
  // The errno of the first write, flush or close that failed; 0 when none did.
  int write_error() const { return write_error_; }
  // The result path as given to open ("standard output" without one).
  const char* path() const { return path_; }

  // The step as compact XML on a line of its own. The text returned stays
  // valid until the next write.
  echo_text echo(const xml_io& document, uint16_t step);
  // One debug entry holding length bytes of text; false when nothing is
  // written any more.
  bool debug_entry(const char* text, uint32_t length);
  // The error entry naming the cause and the script that was running; false
  // when the document took none.
  bool error_entry(const char* cause, const char* script_path);
  // Remembers an object for the objects section, each in the next colour;
  // returns that colour (six hex digits).
  const char* add_object(const char* name);
  // The objects section and the closing tags; flushed and closed. Nothing
  // is written after it. False when the document did not reach its file
  // whole (see write_error).
  bool finish();
  // Whether finish was called.
  bool finished() const { return finished_; }

 private:
  // Writes text so that the document stays well-formed: bytes XML does not
  // allow become the four characters \xNN, and inside a CDATA section "]]>"
  // is split over two sections.
  void write_clean(const char* text, size_t length, bool in_cdata);
  void write_text(const char* text);
  // Every byte goes out here, through the block when the document has one;
  // after a failure nothing more is written.
  void put(const void* bytes, size_t length);
  void write_out(const void* bytes, size_t length);
  void flush_block();
  // The echo of a plain step encoded in the block; its xml is null when it
  // must take the step's own buffer.
  echo_text echo_into_block(const xml_io& document, uint16_t step);
  // echo for every step that is not plain or does not fit the block: the
  // block is flushed or the step takes its own buffer.
  __attribute__((noinline)) echo_text echo_otherwise(const xml_io& document, uint16_t step);
  void record_failure();

  FILE* file_ = nullptr;
  char* block_ = nullptr;  // the file's buffer; lives until the file is closed
  size_t block_length_ = 0;
  const char* path_ = "standard output";
  bool finished_ = false;
  int write_error_ = 0;
  char* echo_buffer_ = nullptr;  // one step's XML text; allocated at the first echo, doubled when a step needs more
  uint32_t echo_capacity_ = 0;
  char* objects_ = nullptr;  // the object entries, grown as needed
  uint32_t objects_length_ = 0;
  uint32_t objects_capacity_ = 0;
  uint32_t colour_counter_ = 0;
  uint64_t written_ = 0;  // bytes the file took
  write_back write_back_;
};
