#include "engine/script_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine/engine_api.h"
#include "engine/process.h"
#include "reports/terminal_text.h"

namespace {

// A test error of the run; the engine never returns from it.
[[noreturn]] void test_error(const char* cause) {
  current_engine->error(cause);
  end_process(1);
}

// Waits until fd has text or its end, or a stop signal came. SIGINT and
// SIGTERM are held back but during the wait itself, so that one arriving
// after the last look at the stop flag still breaks the wait off.
void wait_readable(int fd) {
  sigset_t stops, others;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &others);
  pollfd wanted = {fd, POLLIN, 0};
  while (!stop_signal_received() && ppoll(&wanted, 1, nullptr, &others) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &others, nullptr);
}

// Read-on appends at most this much at once, so that the text a compaction
// has to move along stays small: a full node table holds about 25 KB of
// steps, and what lies beyond the last of them is copied at each compaction.
constexpr uint32_t READ_BLOCK = 16384;

}  // namespace

compaction_scratch::~compaction_scratch() { free(buffer); }

script_reader::script_reader(char* buffer, uint32_t size, bool owned, compaction_scratch& scratch)
    : buffer_(buffer),
      size_(size),
      owned_(owned),
      scratch_(scratch),
      document_(buffer),
      source_(static_cast<char*>(engine_allocate(nullptr, size))) {
  buffer_[0] = 0;
  document_.keep_source(source_);
  // A script is read to the end of its "test" element: an end tag that
  // closes another element than the open one would hide the steps after it.
  document_.check_end_tags(true);
}

script_reader::~script_reader() {
  if (file_) fclose(file_);
  if (owned_) free(buffer_);
  free(source_);
}

void script_reader::close() {
  keep_marked();
  steps_ = XML_NONE;
  current_ = XML_NONE;
  document_.reset();
  held_ = 0;
  file_ended_ = true;
  nul_ = false;
  buffer_[0] = 0;
  raw_begin_ = 0;
  compacted_at_ = 0;
  raw_file_ = 0;
  anchor_ = {};
  cursor_ = {};
  kept_step_ = XML_NONE;
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

void script_reader::open(const char* path, const char* folder) {
  close();
  path_ = path;
  opened_.clear();
  failure_.clear();
  stop_ = {};
  marked_ = XML_NONE;
  marked_dropped_ = false;
  open_failed_ = false;
  file_ = fopen(path, "rb");
  if (!file_) {
    const char* reason = strerror(errno);
    failure_ = "cannot open " + terminal_text(path) + ": " + reason;
    if (folder && folder[0] && path[0] != '/') {
      std::string beside = std::string(folder) + path;
      file_ = fopen(beside.c_str(), "rb");
      if (file_) {
        opened_ = beside;
        failure_.clear();
      } else {
        reason = strerror(errno);
        failure_ += "\nnor " + terminal_text(beside.c_str()) + ": " + reason;
      }
    }
    if (!file_) {
      open_failed_ = true;
      test_error("file open failed");
    }
  }
  struct stat status;
  waits_ = fstat(fileno(file_), &status) != 0 || !S_ISREG(status.st_mode);
  file_ended_ = false;
  read_file();
  document_.parse();
  find_steps();
  current_ = XML_NONE;
}

// The top-level "test" and its "steps" may lie beyond the first read when
// much precedes them; nothing can be dropped before "steps" is found.
void script_reader::find_steps() {
  for (;;) {
    uint16_t top = document_.child_element(XML_NONE, "test");
    if (top != XML_NONE) {
      steps_ = document_.child_element(top, "steps");
      if (steps_ != XML_NONE) return;
      if (document_.is_closed(top)) break;
    } else if (document_.node_count() > 0) {
      break;
    }
    uint8_t status = document_.status();
    if (status == XML_TABLE_FULL) header_too_large("before");
    // Before the outermost element the parser refuses a text that ends
    // rather than awaiting more; there the error stands at the text's end.
    bool cut_in_prolog = status == XML_SYNTAX_ERROR && document_.error_offset() == held_;
    if ((status != XML_INCOMPLETE && !cut_in_prolog) || file_ended_) load_error();
    if (held_ + 1 >= size_) header_too_large("before");
    read_file();
    document_.parse();
  }
  test_error("top level tag test missing");
}

// Nothing before "steps" can be dropped, so all of it must fit at once; after
// it, a text or CDATA section that does not end within the buffer.
void script_reader::header_too_large(const char* where) {
  debug_print("text %s the steps element does not fit the script buffer (%u bytes) and node table (%u entries)",
              where, size_, XML_MAX_NODES);
  test_error("XML read error");
}

// One read(2) per call rather than stdio's loop that fills the whole room:
// a pipe hands over what it holds, and a stop signal is looked at between
// two reads. A read the signal breaks off ends the run as a stop.
void script_reader::read_file() {
  uint32_t room = size_ - 1 - held_;
  if (room > READ_BLOCK && held_ > 0) room = READ_BLOCK;
  size_t n = 0;
  if (room > 0) {
    ssize_t got;
    do {
      if (waits_) wait_readable(fileno(file_));
      stop_if_signalled();
      got = read(fileno(file_), buffer_ + held_, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failure_ = "cannot read " + terminal_text(opened_path()) + ": " + strerror(errno);
      test_error("file read failed");
    }
    if (got == 0) file_ended_ = true;
    n = static_cast<size_t>(got);
  }
  // The parser takes a zero byte for the end of the text, so the text read
  // ends there; reaching it is a load error like the end of a cut file.
  if (const char* zero = static_cast<const char*>(memchr(buffer_ + held_, 0, n))) {
    n = static_cast<size_t>(zero - (buffer_ + held_));
    nul_ = true;
    file_ended_ = true;
  }
  held_ += static_cast<uint32_t>(n);
  buffer_[held_] = 0;
}

// Counted in the copy of the text as read, which the document keeps: the
// parser writes into the buffer itself.
void script_reader::count_lines(line_mark& mark, uint32_t to) const {
  const char* from = source_ + raw_begin_ + (mark.offset - raw_file_);
  const char* end = source_ + raw_begin_ + (to - raw_file_);
  const char* last = nullptr;
  for (const char* p = from; (p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)))); ++p) {
    ++mark.line;
    last = p;
  }
  if (last) mark.line_start = raw_file_ + static_cast<uint32_t>(last + 1 - (source_ + raw_begin_));
  mark.offset = to;
}

// A step's name follows its '<' directly. That '<' lies in the text as read,
// or, when the parse last stopped right after it, is the byte just before
// (which compaction did not keep); it is on the anchor's line then.
script_position script_reader::position(uint16_t step) {
  if (step == kept_step_) return kept_position_;
  return locate(static_cast<uint32_t>(document_.node_text(step) - 1 - buffer_), cursor_);
}

std::string script_reader::folder() const {
  const char* path = opened_path();
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
}

script_position script_reader::marked_position() {
  if (marked_dropped_) return marked_position_;
  return position(marked_);
}

void script_reader::marked_summary(char* out, size_t size) const {
  if (marked_dropped_) {
    snprintf(out, size, "%s", marked_summary_);
  } else {
    step_summary(document_, marked_, out, size);
  }
}

void script_reader::keep_marked() {
  if (marked_ == XML_NONE) return;
  marked_position_ = position(marked_);
  step_summary(document_, marked_, marked_summary_, sizeof marked_summary_);
  marked_ = XML_NONE;
  marked_dropped_ = true;
}

void step_summary(const xml_io& document, uint16_t step, char* out, size_t size) {
  const char* tag = document.node_text(step);
  const char* name = document.attribute(step, "obj");
  const char* what = "obj";
  if (!name) {
    name = document.attribute(step, "file");
    what = "file";
  }
  uint16_t child = document.first_child(XML_ELEMENT, step);
  int n = name ? snprintf(out, size, "<%s %s=\"%.40s\">", tag, what, name) : snprintf(out, size, "<%s>", tag);
  if (child != XML_NONE && n > 0 && static_cast<size_t>(n) < size) {
    snprintf(out + n, size - n, "<%.40s>", document.node_text(child));
  }
}

void script_reader::set_stop(uint32_t at, const char* found) {
  line_mark mark = cursor_;
  stop_.known = true;
  stop_.at = locate(at, mark);
  snprintf(stop_.found, sizeof stop_.found, "%s", found);
}

script_position script_reader::locate(uint32_t at, line_mark& mark) const {
  uint32_t offset = raw_file_ + at - raw_begin_;
  if (at < raw_begin_) return {offset, anchor_.line, offset - anchor_.line_start + 1};
  if (offset < mark.offset) mark = anchor_;
  count_lines(mark, offset);
  return {offset, mark.line, offset - mark.line_start + 1};
}

// Where the parse stopped for good, once the step loop got there: a syntax
// error ("XML error 2" as ever), an end tag that closes another element,
// or the end of the text (of the file, or at a NUL byte) inside an element.
void script_reader::load_error() {
  uint8_t status = document_.status();
  uint16_t open = document_.open_element();
  const char* inside = open == XML_NO_PARENT ? nullptr : document_.node_text(open);
  line_mark mark = cursor_;
  if (status == XML_END_TAG_MISMATCH) {
    const char* name = buffer_ + document_.error_offset() + 1;
    int length = static_cast<int>(strcspn(name, " \t\r\n>"));
    script_position at = locate(document_.error_offset() - 1, mark);
    debug_print("XML error: </%.*s> at line %u, column %u does not close <%s>", length, name, at.line, at.column,
                inside);
    char found[96];
    snprintf(found, sizeof found, "</%.*s>, which does not close <%.32s>", length > 32 ? 32 : length, name, inside);
    set_stop(document_.error_offset() - 1, found);
  } else if (nul_ && (status == XML_INCOMPLETE || document_.error_offset() == held_)) {
    script_position at = locate(held_, mark);
    debug_print("XML error: NUL byte at line %u, column %u", at.line, at.column);
    set_stop(held_, "a NUL byte");
  } else if (status == XML_INCOMPLETE) {
    script_position at = locate(held_, mark);
    char found[96];
    if (inside) {
      debug_print("XML error: text ends inside <%s> at line %u, column %u", inside, at.line, at.column);
      snprintf(found, sizeof found, "the end of the text inside <%.40s>", inside);
    } else {
      debug_print("XML error: text ends before its first element at line %u, column %u", at.line, at.column);
      snprintf(found, sizeof found, "the end of the text before the first element");
    }
    set_stop(held_, found);
  } else {
    debug_print("XML error %u", status);
    set_stop(document_.error_offset(), excerpt(document_.error_offset()).c_str());
  }
  test_error("XML read error");
}

uint16_t script_reader::next_step() {
  if (steps_ == XML_NONE) return XML_NONE;
  for (;;) {
    uint16_t step = current_ == XML_NONE ? document_.first_child(XML_ELEMENT, steps_)
                                         : document_.next_sibling(XML_ELEMENT, steps_, current_);
    if (step != XML_NONE && document_.is_closed(step)) return step;
    if (step == XML_NONE && document_.is_closed(steps_)) {
      read_to_end();
      return XML_NONE;
    }
    read_on(step);
  }
}

// What follows "steps" is read too, so that a script cut off after it, or
// broken there, is told; its nodes are dropped as the table fills.
void script_reader::read_to_end() {
  while (document_.status() != XML_COMPLETE) read_on(XML_NONE);
  steps_ = XML_NONE;
  current_ = XML_NONE;
}

// The parser has been handed all text held; what it stopped at says what
// comes next. Where it stopped for good is a load error, raised only here,
// once the steps before it have run.
void script_reader::read_on(uint16_t open) {
  stop_if_signalled();
  // Compaction keeps the path to open (or to the parser's open element) and
  // the text not yet parsed: it drops finished steps, and what was skipped
  // (blanks, comments) since the last compaction.
  bool movable = open != XML_NONE || document_.open_element() < document_.node_count();
  bool drops_steps = open == XML_NONE ? document_.node_count() > 2 : open > 2;
  switch (document_.status()) {
    case XML_TABLE_FULL:
      if (!movable || !drops_steps) step_too_large(open);
      if (open == XML_NONE) check_open_elements();
      compact(open);
      break;
    case XML_INCOMPLETE: {
      if (file_ended_) load_error();
      // Compaction copies what is kept to the start of the buffer; short of
      // a full table it pays only once less than half of the buffer is free.
      bool gains = drops_steps || document_.stop_offset() > compacted_at_;
      if (movable && gains && size_ - 1 - held_ < size_ / 2) compact(open);
      if (held_ + 1 >= size_) {
        if (steps_ != XML_NONE && document_.is_closed(steps_)) header_too_large("after");
        step_too_large(open);
      }
      read_file();
      break;
    }
    default:
      load_error();
  }
  document_.parse();
}

void script_reader::compact(uint16_t open) {
  if (!scratch_.buffer) {
    scratch_.buffer = static_cast<char*>(engine_allocate(nullptr, size_));
    scratch_.document.bind(scratch_.buffer);
  }
  // The kept step's position is taken while its text stands as read, and
  // the lines are counted up to the text not yet parsed, which is kept.
  keep_marked();
  if (open != XML_NONE) kept_position_ = position(open);
  uint32_t resume = document_.stop_offset();
  count_lines(cursor_, raw_file_ + resume - raw_begin_);
  anchor_ = cursor_;

  // The copy carries the text not yet parsed along (from the resume point
  // to the text's zero byte).
  xml_io& copy = scratch_.document;
  bool copied = open == XML_NONE ? document_.copy_path(document_.open_element(), copy, size_)
                                 : document_.copy_subtree(open, copy, size_);
  if (!copied) step_too_large(open);

  uint16_t node = open == XML_NONE
                      ? copy.open_element()
                      : copy.first_child(XML_ELEMENT, copy.child_element(copy.child_element(XML_NONE, "test"), "steps"));
  copied = open == XML_NONE ? copy.copy_path(node, document_, size_) : copy.copy_subtree(node, document_, size_);
  if (!copied) step_too_large(open);
  held_ = static_cast<uint32_t>(document_.scan_end() - buffer_);
  buffer_[held_] = 0;
  raw_begin_ = document_.stop_offset();
  compacted_at_ = raw_begin_;
  raw_file_ = anchor_.offset;

  // The finished steps are gone: the next step is the first one kept. (Once
  // "steps" is closed, the path kept leads elsewhere, and there is none.)
  if (steps_ != XML_NONE && !document_.is_closed(steps_)) {
    steps_ = document_.child_element(document_.child_element(XML_NONE, "test"), "steps");
  }
  current_ = XML_NONE;
  kept_step_ = open == XML_NONE ? XML_NONE : document_.first_child(XML_ELEMENT, steps_);
}

// Without a step to keep, compaction keeps the elements open, one entry
// each; when they are the whole table it would free nothing, and the read
// could not go on.
void script_reader::check_open_elements() {
  uint16_t innermost = document_.open_element();
  uint32_t open = 0;
  for (uint16_t e = innermost; e < document_.node_count(); e = document_.parent_of(e)) ++open;
  if (open < XML_MAX_NODES) return;
  // It was read since the last compaction, which kept fewer: its '<' is in
  // the text as read.
  const char* name = document_.node_text(innermost);
  uint32_t at = static_cast<uint32_t>(name - 1 - buffer_);
  line_mark mark = cursor_;
  script_position where = locate(at, mark);
  debug_print("XML error: <%s> at line %u, column %u nests too deep: %u elements open, at most %u", name,
              where.line, where.column, open, XML_MAX_NODES - 1);
  char found[96];
  snprintf(found, sizeof found, "<%.24s>, nested too deep: %u elements open, at most %u", name, open,
           XML_MAX_NODES - 1);
  set_stop(at, found);
  test_error("XML read error");
}

// The bytes at buffer byte at, up to the line's end, as a quoted text.
std::string script_reader::excerpt(uint32_t at) const {
  if (at >= held_) return "the end of the text";
  std::string text = "\"";
  for (uint32_t i = at; i < held_ && i < at + 24 && buffer_[i] != '\n'; ++i) {
    unsigned char c = static_cast<unsigned char>(buffer_[i]);
    text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return text + "\"";
}

void script_reader::step_too_large(uint16_t open) {
  if (open == XML_NONE) {
    debug_print("text between two steps does not fit the script buffer (%u bytes) and node table (%u entries)",
                size_, XML_MAX_NODES);
  } else {
    debug_print("step <%s> does not fit the script buffer (%u bytes) and node table (%u entries)",
                document_.node_text(open), size_, XML_MAX_NODES);
    stop_.known = true;
    stop_.at = position(open);
    snprintf(stop_.found, sizeof stop_.found, "a step <%.40s> larger than the buffer or the node table",
             document_.node_text(open));
  }
  test_error("step too large");
}
