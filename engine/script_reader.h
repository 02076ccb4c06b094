// One open script: its file, its text buffer, the incremental parse of that
// text into the script document, reading on and compaction, and the step the
// step loop stands on. The engine keeps one reader for the top-level scripts
// and pushes one per "inc" level; nothing else reads script files. A script
// that cannot be read on is a status, its failure kept here as data; the
// engine raises the test error.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/read_ahead.h"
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

// What a call of the reader ended with. The reader raises nothing itself:
// after FAILED or STOPPED the engine ends the run.
enum class script_status : uint8_t {
  READY,    // open: the "steps" element was found; next_step: *step is the next step
  ENDED,    // next_step: the script has no further step and was read to its end
  FAILED,   // the script cannot be read on: failure() holds the test error; later calls answer FAILED again
  STOPPED,  // a stop signal came while the file was read or waited for; nothing more was read
};

// Why a script cannot be read on, made once where it is known: the cause of
// the test error, the debug entry that goes before it, the system's reasons
// and where reading stopped.
struct script_failure {
  const char* cause = nullptr;  // "file open failed", "XML read error", ...; null: none
  std::string debug_entry;      // "" for none
  std::string reasons;          // the system's reasons, one line per place tried, or ""
  bool open_failed = false;     // the file did not open at all
  script_stop stop;             // where reading stopped, when known
};

// A short form of a step for diagnostics: its tag, its "obj" or "file" and
// the tag of its first child, as in <exe obj="sock"><SocketRecvResult>.
void step_summary(const xml_io& document, uint16_t step, char* out, size_t size);

// A file that cannot be opened or read, a syntax error, a missing "test" or
// "steps" element, or a step too large is FAILED, with its script_failure.
class script_reader {
 public:
  // buffer: size bytes for the script text. owned: the reader frees it with
  // malloc's free when it is destroyed; otherwise the caller keeps it alive.
  script_reader(char* buffer, uint32_t size, bool owned, compaction_scratch& scratch);
  ~script_reader();
  script_reader(const script_reader&) = delete;
  script_reader& operator=(const script_reader&) = delete;

  // Closes the script that was open, opens path (the text is not copied) and
  // reads until its "steps" element is found: READY, FAILED or STOPPED. No
  // current step afterwards. When path does not open and folder is given,
  // folder + path is tried (the text is copied); the error entry still
  // names path.
  script_status open(const char* path, const char* folder = nullptr);
  // Closes the file; the document is emptied. The path, the failure and
  // the marked step stay for the diagnostic of a later test error.
  void close();

  // The step after the current one, closed or ending with the file: READY
  // with it in *step, or ENDED when the script has no further step (*step is
  // XML_NONE unless READY). Reads on as needed, which may compact the
  // document: step indices taken before are then stale. Inline for the
  // step loop when the step is in the document already.
  script_status next_step(uint16_t* step) {
    if (file_.steps != XML_NONE) {
      uint16_t next = following_step();
      if (next != XML_NONE && document_.is_closed(next)) {
        *step = next;
        return script_status::READY;
      }
    }
    return read_next_step(step);
  }

  bool is_open() const { return file_.steps != XML_NONE; }
  const char* path() const { return script_.path; }
  // The path the file was opened under, as diagnostics name it: path(), or
  // the folder's variant when that opened.
  const char* opened_path() const { return script_.opened.empty() ? script_.path : script_.opened.c_str(); }
  // The folder of opened_path() with its trailing '/', "" for none.
  std::string folder() const;
  // Why the last open or read failed; its cause is null when none did.
  const script_failure& failure() const { return script_.failure; }
  xml_io& document() { return document_; }
  const xml_io& document() const { return document_; }
  uint16_t steps() const { return file_.steps; }
  // The step the loop stands on (XML_NONE before the first one).
  uint16_t current() const { return file_.current; }
  void set_current(uint16_t step) { file_.current = step; }
  // Where step (a step of document()) stands in the file, also after read-on
  // and compaction. Steps are counted from the last one asked for, so asking
  // in step order costs only the text between them.
  script_position position(uint16_t step);
  // Its line alone, as position has it: what a listener of the steps asks
  // each step.
  uint32_t step_line(uint16_t step);
  // Whether the text of node (any node of a step) stands where it was read,
  // so that position tells its place; the nodes of a step that compaction
  // copied do not (their step's position still holds).
  bool stands_as_read(uint16_t node) const {
    return static_cast<uint32_t>(document_.node_text(node) - buffer_) >= file_.raw_begin;
  }
  // Remembers step (the one the step loop runs) so that its position and
  // summary survive a compaction that drops it; asked for only when a
  // diagnostic is made.
  void mark(uint16_t step) {
    script_.marked = step;
    script_.marked_dropped = false;
  }
  bool has_marked() const { return script_.marked != XML_NONE || script_.marked_dropped; }
  script_position marked_position();
  void marked_summary(char* out, size_t size) const;

 private:
  struct line_mark {
    uint32_t offset = 0;      // file offset counted up to
    uint32_t line = 1;        // line of that offset
    uint32_t line_start = 0;  // file offset where that line begins
  };
  struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
  };

  // What the reader holds of the open file: emptied by assignment
  // (file_ = {}) when the file closes, which closes it.
  struct open_file {
    std::unique_ptr<FILE, file_closer> file;
    bool ended = true;           // the script file has no more bytes
    bool waits = false;          // a read of the file may wait (not a regular file)
    bool nul = false;            // the text read ends at a NUL byte of the file
    uint32_t held = 0;           // bytes of script text in the buffer, a zero byte after them
    uint32_t compacted_at = 0;   // where the parse stood after the last compaction
    uint16_t steps = XML_NONE;
    uint16_t current = XML_NONE;
    // Positions. The parser writes into the text, so lines are counted in
    // the document's copy of the text as read (source_). From raw_begin on
    // that copy holds the file's text (the file offset of that byte is
    // raw_file); before it lie the texts compaction copied, of which only
    // the kept step is a step, its position taken before the copy.
    uint32_t raw_begin = 0;
    uint32_t raw_file = 0;
    line_mark anchor;  // at raw_file
    line_mark cursor;  // at the last step asked for, or the anchor
    uint16_t kept_step = XML_NONE;  // the step the last compaction copied
    script_position kept_position = {};
  };

  // What diagnostics name of the script opened last: kept after close, and
  // emptied by assignment (script_ = {}) when the next one opens.
  struct script_record {
    const char* path = "";
    std::string opened;  // folder + path when only that opened
    script_failure failure;
    uint16_t marked = XML_NONE;
    bool marked_dropped = false;  // compaction dropped it; the copies below hold it
    script_position marked_position = {};
    char marked_summary[128] = {};
  };

  // The element after the current step in "steps", or the first one.
  uint16_t following_step() const {
    return file_.current == XML_NONE ? document_.first_child(XML_ELEMENT, file_.steps)
                                     : document_.next_sibling(XML_ELEMENT, file_.steps, file_.current);
  }
  // next_step when the next step is not in the document yet, or there is none.
  script_status read_next_step(uint16_t* step);
  // Compacts the document or reads more of the file, as the parser's status
  // asks, so that open (an unfinished step, or XML_NONE between steps and
  // after them) can go on, and parses again.
  script_status read_on(uint16_t open);
  // Parses on to the end of the outermost element; no steps afterwards.
  script_status read_to_end();
  // Keeps only the path test/steps and open with the text not yet parsed
  // (XML_NONE: the path to the parser's open element), at the start of the
  // script buffer.
  script_status compact(uint16_t open);
  // Appends the next bytes of the script file to the held text.
  script_status read_file();
  script_status find_steps();
  // Moves mark over the line feeds up to file offset to. Both inline: a
  // listener that follows the steps asks each step's position.
  [[gnu::always_inline]] inline void count_lines(line_mark& mark, uint32_t to) const;
  // The position of buffer byte at, counted on from mark.
  [[gnu::always_inline]] inline script_position locate(uint32_t at, line_mark& mark) const;
  // Copies the marked step's position and summary before its text goes.
  void keep_marked();
  // Records where reading stopped (buffer byte at) and what lies there.
  void set_stop(uint32_t at, const char* found);
  std::string excerpt(uint32_t at) const;
  // The failures: each keeps its cause and debug entry, and answers FAILED.
  script_status fail(const char* cause, std::string debug_entry = std::string());
  script_status load_error();
  script_status header_too_large(const char* where);
  script_status step_too_large(uint16_t open);
  // The elements open fill the node table, so that compaction could free
  // nothing.
  script_status nests_too_deep();

  char* buffer_;
  uint32_t size_;
  bool owned_;
  compaction_scratch& scratch_;
  xml_io document_;
  char* source_;  // the document's copy of the text as read: steps are echoed and lines counted from it
  open_file file_;
  script_record script_;
  // A large regular file's reads, after the first; stopped before its file
  // closes.
  read_ahead ahead_;
};
