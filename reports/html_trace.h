// The trace page: the same page that test.xsl makes of a result document,
// written as HTML while the run goes, so that it opens from a file in any
// browser without a server, a script or XSLT. A listener of the run: it
// follows the steps (echoes, debug entries, the error entry, the objects)
// and is finished with the result document. Rows are written as they come
// and only the objects are held, so memory does not grow with the steps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "reports/run_listener.h"

class html_trace final : public run_listener {
 public:
  html_trace() = default;
  ~html_trace();
  html_trace(const html_trace&) = delete;
  html_trace& operator=(const html_trace&) = delete;

  // Creates the page at path (kept, not copied) and writes its head. False
  // (errno set) when the file cannot be opened; nothing is written then.
  bool open(const char* path);

  bool follows_steps() const override { return true; }
  void step_echoed(const echoed_step& step) override;
  void object_added(const char* name, const char* colour) override { object(name, colour); }
  void debug_entry(const char* text, uint32_t length) override;
  // The error entry of a test error, when the document took one.
  void error(const run_failure& failure) override;
  // The page stops where the document did, then says why: a document that
  // failed gives it the error entry "result write failed" naming the
  // document, unless it had one; then it is finished.
  void result_closed(const char* path, int error) override;

  // The pieces of the page, as the document has them. A step echo: its tag,
  // its "obj" and "file" attributes (null when missing) and the step as the
  // encoder wrote it (length bytes).
  // Its script and line, when given, are the row's position.
  void step(const char* tag, const char* obj, const char* file, const char* xml, size_t length,
            const char* script = nullptr, uint32_t line = 0) {
    step_echoed(echoed_step{tag, obj, file, xml, length, script, line});
  }
  // The error entry: the cause (null: none given) and the current script;
  // with a failure, also its whole diagnostic and the link to its row.
  void error_entry(const char* cause, const char* script_path, const run_failure* failure = nullptr);
  // An object announced, with the colour of its entry (six hex digits).
  void object(const char* name, const char* colour);
  // The summary (number of steps, the link to the error, the legend) and the
  // colour of each object's rows; flushed and closed. Nothing is written
  // after it. A page that did not reach its file whole is told as "page
  // write failed", which fails the run.
  void finish();
  // The errno of the first write, flush or close that failed; 0 when none did.
  int write_error() const { return write_error_; }

  // How a text reaches the page (see html_trace.cpp).
  enum text_kind : uint8_t {
    CHARACTERS,  // character data of the document: element content
    CALL,        // the content of a step as the encoder wrote it: element content
    VALUE,       // an attribute value of the document: element content or a page attribute
    CSS_STRING,  // an attribute value inside a double-quoted string of a style element
  };
  // Appends text as kind; public so that tests can hold each rule.
  void put_text(const char* text, size_t length, text_kind kind);

 private:
  bool is_writing() const { return file_ && !finished_ && write_error_ == 0; }
  void write_out(const char* bytes, size_t length);
  // Inline, so that the copies of fixed markup have a constant length.
  void put(const char* text, size_t length) {
    if (length > PAGE_BUFFER_SIZE - used_) {
      put_long(text, length);
      return;
    }
    memcpy(buffer_ + used_, text, length);
    used_ += length;
  }
  void put_long(const char* text, size_t length);
  // Exactly N bytes of a text that may be longer or not end there.
  template <size_t N>
  void put_exactly(const char* text) {
    if (N > PAGE_BUFFER_SIZE - used_) flush();
    memcpy(buffer_ + used_, text, N);
    used_ += N;
  }
  template <size_t N>
  void put(const char (&text)[N]) {
    put(text, N - 1);
  }
  void put_string(const char* text);
  template <text_kind kind>
  void put_text_as(const char* text, size_t length);
  template <text_kind kind>
  // in_tag: a call's text that starts inside a start tag, its '<' written.
  void put_text_scan(const char* text, size_t length, bool in_tag = false);
  void end_debug_run();
  bool put_row_head(const char* tag, const char* obj, size_t obj_length, const char* file, size_t file_length,
                    const uint32_t* line);
  // The row's call (the step's content as the encoder wrote it) and its end.
  void put_row_call(const char* tag, size_t tag_length, bool is_row_tag, const char* xml, size_t length);
  void put_number(uint64_t n);
  // Makes the row texts of script when it is not the one they were made for.
  bool take_script(const char* script);
  // Gives the last row the id of the failing step, when it is still in the
  // buffer and there is room; false otherwise.
  bool mark_last_row();
  // Labels the two hex dumps of a data or text mismatch the diagnostic
  // tells of, when they are the step's last debug entries but one and
  // still in the buffer.
  void label_dumps(const char* diagnostic);
  bool is_dump_line(size_t at) const;
  void insert_at(size_t at, const char* text, size_t length);
  // The summary, the legend and the colour rules, the end of the page.
  void write_closing();
  void flush();
  // Grows the objects list to hold need more bytes; false (the page then
  // fails with ENOMEM) when no memory is left.
  bool reserve_objects(size_t need);

  static constexpr size_t PAGE_BUFFER_SIZE = 65536;  // bytes gathered before each write
  static constexpr size_t OBJECTS_START = 10000;     // bytes of the objects list before it grows

  FILE* file_ = nullptr;
  const char* path_ = "";
  int write_error_ = 0;
  bool finished_ = false;
  bool in_debug_run_ = false;  // a <details> block of debug entries is open
  uint64_t steps_ = 0;
  char* error_cause_ = nullptr;  // the first error entry's cause, for the summary
  bool has_error_ = false;
  bool error_told_ = false;  // an error entry was asked for, written or not
  char* objects_ = nullptr;  // per object: six colour digits, the name, a zero byte
  size_t objects_length_ = 0;
  size_t objects_capacity_ = 0;
  size_t used_ = 0;
  uint64_t flushes_ = 0;  // a position in the buffer is stale once this changed
  // The last row: where it starts in the buffer (while flushes_ is
  // row_flushes_), its script (compared, never read) and line.
  size_t row_at_ = 0;
  uint64_t row_flushes_ = ~uint64_t{0};
  const char* row_script_ = nullptr;
  uint32_t row_line_ = 0;
  // The rows' text of their script, made when it changes: its path as
  // given, and ` data-script="PATH" data-line="`.
  // Where the last debug entries of the step start in the buffer (a ring);
  // emptied at each row and flush.
  static constexpr size_t DEBUG_KEPT = 64;
  uint32_t debug_at_[DEBUG_KEPT] = {};
  size_t debug_count_ = 0;
  std::string script_;
  std::string script_attributes_;
  uint32_t script_serial_ = 0;  // the echoes' serial script_ was last taken for; 0: none
  // script_attributes_ again, padded, when it is short enough to be copied
  // sixteen bytes at a time.
  static constexpr size_t SCRIPT_PADDED = 128;
  char script_padded_[SCRIPT_PADDED + 16] = {};
  char script_padded_name_[SCRIPT_PADDED + 16] = {};  // script_, zero-padded
  // The fixed parts of the rows of a row tag ("exe" or "chk") and a name that
  // needs no escaping, as put_row_head writes them: the row's start up to
  // its script, and from the end of its line to its call. Found by the
  // tag and the name's first bytes; each array is padded for copies sixteen
  // bytes at a time.
  struct row_head {
    char tag = 0;  // 0: empty
    uint8_t name_length = 0;
    uint8_t open_length = 0;
    uint8_t middle_length = 0;
    char name[48] = {};  // zero-padded
    char open[80] = {};
    char middle[64] = {};
  };
  static constexpr size_t ROW_HEADS = 32;
  row_head heads_[ROW_HEADS];
  bool put_known_head(const char* tag, const char* obj, uint32_t line);
  const char* line_digits(uint32_t line);
  uint32_t last_line_ = 0;
  size_t line_length_ = 0;  // 0: none made yet
  char line_digits_[16] = {};
  void keep_head(const char* tag, const char* obj, size_t obj_length);
  // Where put_known_head or put_row_head wrote the row's line digits (from
  // line_at_, line_end_ excluded); line_at_ is 0 when neither did.
  size_t line_at_ = 0;
  size_t line_end_ = 0;
  // Whole rows of the steps that repeat ("exe" or "chk" with a name and a
  // script, written in one piece): the echo holds the tag and the
  // attributes the row shows, so the same echo under the same script texts
  // gives the same row but for its line; an echo that differs only in
  // bytes of its call that the page writes as they are gives the row with
  // those bytes in their place. Kept both sides of the line once an echo of
  // its shape (its length and its first and last bytes) came to its entry
  // twice in a row, found by that shape; an entry that was taken again
  // stays over one miss. Each array is padded for copies sixteen bytes at
  // a time.
  static constexpr size_t MEMO_XML = 256;
  static constexpr size_t MEMO_ROW = 512;
  static constexpr size_t MEMO_SPECIALS = 16;
  struct row_memo {
    // The echo's length, the tag's first byte and memo_generation_ when
    // made (see memo_key); 0: empty.
    uint64_t key = 0;
    uint64_t seen = 0;  // the shape of the last echo that came to this slot and was not kept
    uint32_t need = 0;  // the room in which the row's other path would not flush (see keep_memo)
    uint16_t open_length = 0;  // the row's bytes before its line digits
    uint16_t rest_length = 0;  // after them
    // The echo's call (call_in up to call_end) and where its page text
    // starts in the row's rest; specials: how many '<' and '&' it holds, at
    // special_at, special_grown[k] being the bytes the page texts of the
    // first k + 1 add; NO_DELTA when the call has bytes the page writes
    // otherwise than as they are.
    uint16_t call_in = 0;
    uint16_t call_end = 0;
    uint16_t call_out = 0;
    uint8_t specials = NO_DELTA;
    // The first differing byte take_delta last took, and what it adds to
    // an offset of the echo to find that byte in the row (two's complement).
    uint16_t delta_first = 0;
    uint16_t delta_shift = 0;
    bool taken = false;  // copied again since it was made
    uint16_t special_at[MEMO_SPECIALS];
    uint16_t special_grown[MEMO_SPECIALS];
    // Not cleared: an entry is read only once made, its padding only
    // copied past the page's bytes.
    char xml[MEMO_XML + 16];
    char row[MEMO_ROW + 16];
  };
  static constexpr uint8_t NO_DELTA = 0xff;
  static constexpr size_t ROW_MEMOS = 64;
  row_memo memos_[ROW_MEMOS];
  uint32_t memo_generation_ = 0;  // changes with script_attributes_
  [[gnu::always_inline]] inline bool put_memo_row(row_memo& memo, const char* tag, const char* xml, size_t length, uint32_t line);
  // Takes into memo the bytes (first to last) in which an echo differs from
  // memo's, when they are a few bytes of its call written as they are, so
  // that memo holds the echo's row; false: memo stays as it was.
  bool take_delta(row_memo& memo, const char* xml, size_t first, size_t last);
  uint64_t memo_shape_ = 0;  // the shape of the echo step_echoed looked for
  // step_echoed's other rows (memo: the entry the row may be kept in, or
  // null), and its scripts' texts when the serial does not tell.
  __attribute__((noinline)) void write_row(const echoed_step& echoed, const char* tag, bool has_script,
                                           row_memo* memo);
  __attribute__((noinline)) bool take_script_of(const echoed_step& echoed);
  void keep_memo(row_memo& memo, const char* tag, const char* xml, size_t length);
  char buffer_[PAGE_BUFFER_SIZE];
};
