// One open script: its file, its text buffer, the incremental parse of that
// text into the script document, reading on and compaction, and the step the
// step loop stands on. The engine keeps one reader for the top-level scripts
// and pushes one per "inc" level; nothing else reads script files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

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

// Where a step stands in its script file: the byte offset of its '<' from
// the file's start, and its line and column (both from 1; a line ends with a
// line feed, columns count bytes).
struct script_position {
  uint32_t offset;
  uint32_t line;
  uint32_t column;
};

// Where reading stopped for good (a load error), and what was found there,
// for the diagnostic of the test error that follows.
struct script_stop {
  bool known = false;
  script_position at = {};
  char found[96] = {};
};

// A short form of a step for diagnostics: its tag, its "obj" or "file" and
// the tag of its first child, as in <exe obj="sock"><SocketRecvResult>.
void step_summary(const xml_io& document, uint16_t step, char* out, size_t size);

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
  // When path does not open and folder is given, folder + path is tried
  // (the text is copied); the error entry still names path.
  void open(const char* path, const char* folder = nullptr);
  // Closes the file; the document is emptied. The path stays for the error
  // entry of a later test error.
  void close();

  // The step after the current one, closed or ending with the file; XML_NONE
  // when the script has no further step. Reads on as needed, which may
  // compact the document: step indices taken before are then stale.
  uint16_t next_step();

  bool is_open() const { return steps_ != XML_NONE; }
  const char* path() const { return path_; }
  // The path the file was opened under, as diagnostics name it: path(), or
  // the folder's variant when that opened.
  const char* opened_path() const { return opened_.empty() ? path_ : opened_.c_str(); }
  // The folder of opened_path() with its trailing '/', "" for none.
  std::string folder() const;
  // Why opening or reading the file failed (the system's reasons, one line
  // per place tried), or "".
  const char* failure() const { return failure_.c_str(); }
  bool open_failed() const { return open_failed_; }
  const script_stop& stop() const { return stop_; }
  xml_io& document() { return document_; }
  const xml_io& document() const { return document_; }
  uint16_t steps() const { return steps_; }
  // The step the loop stands on (XML_NONE before the first one).
  uint16_t current() const { return current_; }
  void set_current(uint16_t step) { current_ = step; }
  // Where step (a step of document()) stands in the file, also after read-on
  // and compaction. Steps are counted from the last one asked for, so asking
  // in step order costs only the text between them.
  script_position position(uint16_t step);
  // Remembers step (the one the step loop runs) so that its position and
  // summary survive a compaction that drops it; asked for only when a
  // diagnostic is made.
  void mark(uint16_t step) {
    marked_ = step;
    marked_dropped_ = false;
  }
  bool has_marked() const { return marked_ != XML_NONE || marked_dropped_; }
  script_position marked_position();
  void marked_summary(char* out, size_t size) const;

 private:
  struct line_mark {
    uint32_t offset = 0;      // file offset counted up to
    uint32_t line = 1;        // line of that offset
    uint32_t line_start = 0;  // file offset where that line begins
  };

  // Compacts the document or reads more of the file, as the parser's status
  // asks, so that open (an unfinished step, or XML_NONE between steps and
  // after them) can go on, and parses again.
  void read_on(uint16_t open);
  // Parses on to the end of the outermost element; no steps afterwards.
  void read_to_end();
  // Keeps only the path test/steps and open with the text not yet parsed
  // (XML_NONE: the path to the parser's open element), at the start of the
  // script buffer.
  void compact(uint16_t open);
  // Appends the next bytes of the script file to the held text.
  void read_file();
  void find_steps();
  // Moves mark over the line feeds up to file offset to.
  void count_lines(line_mark& mark, uint32_t to) const;
  // The position of buffer byte at, counted on from mark.
  script_position locate(uint32_t at, line_mark& mark) const;
  [[noreturn]] void load_error();
  // Copies the marked step's position and summary before its text goes.
  void keep_marked();
  // Records where reading stopped (buffer byte at) and what lies there.
  void set_stop(uint32_t at, const char* found);
  std::string excerpt(uint32_t at) const;
  [[noreturn]] void header_too_large(const char* where);
  [[noreturn]] void step_too_large(uint16_t open);
  // Ends the read with a load error: the elements open fill the node table,
  // so that compaction could free nothing.
  [[noreturn]] void nests_too_deep();

  char* buffer_;
  uint32_t size_;
  bool owned_;
  compaction_scratch& scratch_;
  xml_io document_;
  char* source_;  // the document's copy of the text as read: steps are echoed and lines counted from it
  const char* path_ = "";
  FILE* file_ = nullptr;
  bool file_ended_ = true;  // the script file has no more bytes
  bool waits_ = false;      // a read of the file may wait (not a regular file)
  bool nul_ = false;        // the text read ends at a NUL byte of the file
  uint32_t held_ = 0;       // bytes of script text in the buffer, a zero byte after them
  uint32_t compacted_at_ = 0;  // where the parse stood after the last compaction
  uint16_t steps_ = XML_NONE;
  uint16_t current_ = XML_NONE;

  // Positions. The parser writes into the text, so lines are counted in the
  // document's copy of the text as read (source_). From raw_begin_ on that
  // copy holds the file's text (the file offset of that byte is raw_file_);
  // before it lie the texts compaction copied, of which only the kept step
  // is a step, its position taken before the copy.
  uint32_t raw_begin_ = 0;
  uint32_t raw_file_ = 0;
  line_mark anchor_;  // at raw_file_
  line_mark cursor_;  // at the last step asked for, or the anchor
  uint16_t kept_step_ = XML_NONE;  // the step the last compaction copied
  script_position kept_position_ = {};

  std::string opened_;        // folder + path when only that opened
  std::string failure_;
  bool open_failed_ = false;
  script_stop stop_;
  uint16_t marked_ = XML_NONE;
  bool marked_dropped_ = false;  // compaction dropped it; the copies below hold it
  script_position marked_position_ = {};
  char marked_summary_[128] = {};
};
