#include "engine/script_reader.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/engine_api.h"
#include "engine/process.h"
#include "reports/terminal_text.h"

namespace {

// The text of a debug entry, formatted as debug_print would format it.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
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
constexpr uint32_t READ_BLOCK = 8192;

// A regular file this large is read ahead on a thread of its own: below
// about 3 MB the thread's start costs more than the reads it takes over.
constexpr off_t READ_AHEAD_FROM = 4 << 20;

// The number every syntax error's debug entry gives ("XML error 2"), which
// result documents are compared by byte for byte.
constexpr unsigned SYNTAX_ERROR_NUMBER = 2;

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
  ahead_.stop();
  if (owned_) free(buffer_);
  free(source_);
}

void script_reader::close() {
  keep_marked();
  document_.reset();
  buffer_[0] = 0;
  ahead_.stop();
  file_ = {};
}

script_status script_reader::open(const char* path, const char* folder) {
  close();
  script_ = {};
  script_.path = path;
  FILE* file = fopen(path, "rb");
  if (!file) {
    const char* reason = strerror(errno);
    std::string reasons = "cannot open " + terminal_text(path) + ": " + reason;
    if (folder && folder[0] && path[0] != '/') {
      std::string beside = std::string(folder) + path;
      file = fopen(beside.c_str(), "rb");
      if (file) {
        script_.opened = beside;
        reasons.clear();
      } else {
        reason = strerror(errno);
        reasons += "\nnor " + terminal_text(beside.c_str()) + ": " + reason;
      }
    }
    if (!file) {
      script_.failure.reasons = reasons;
      script_.failure.open_failed = true;
      return fail("file open failed");
    }
  }
  file_.file.reset(file);
  struct stat status;
  file_.waits = fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode);
  file_.ended = false;
  script_status read = read_file();
  if (read != script_status::READY) return read;
  // The first read is the reader's own, so that the thread reads on while
  // its text is parsed.
  if (!file_.waits && !file_.ended && status.st_size >= READ_AHEAD_FROM) ahead_.start(fileno(file));
  document_.parse();
  return find_steps();
}

script_status script_reader::fail(const char* cause, std::string debug_entry) {
  script_.failure.cause = cause;
  script_.failure.debug_entry = std::move(debug_entry);
  return script_status::FAILED;
}

// The top-level "test" and its "steps" may lie beyond the first read when
// much precedes them; nothing can be dropped before "steps" is found.
script_status script_reader::find_steps() {
  for (;;) {
    uint16_t top = document_.child_element(XML_NONE, "test");
    if (top != XML_NONE) {
      file_.steps = document_.child_element(top, "steps");
      if (file_.steps != XML_NONE) return script_status::READY;
      if (document_.is_closed(top)) break;
    } else if (document_.node_count() > 0) {
      break;
    }
    xml_status status = document_.status();
    if (xml_is_full(status)) return header_too_large("before");
    bool text_ended = status == xml_status::INCOMPLETE || status == xml_status::NO_ELEMENT;
    if (!text_ended || file_.ended) return load_error();
    if (file_.held + 1 >= size_) return header_too_large("before");
    script_status read = read_file();
    if (read != script_status::READY) return read;
    document_.parse();
  }
  return fail("top level tag test missing");
}

// Nothing before "steps" can be dropped, so all of it must fit at once; after
// it, a text or CDATA section that does not end within the buffer.
script_status script_reader::header_too_large(const char* where) {
  return fail("XML read error",
              formatted("text %s the steps element does not fit the script buffer (%u bytes) and node table (%u "
                        "entries)",
                        where, size_, XML_MAX_NODES));
}

// One read(2) per call rather than stdio's loop that fills the whole room:
// a pipe hands over what it holds, and a stop signal is looked at between
// two reads. A read the signal breaks off is STOPPED. A large file's bytes
// come from its read-ahead while that lasts, in the same pieces.
script_status script_reader::read_file() {
  uint32_t room = size_ - 1 - file_.held;
  if (room > READ_BLOCK) room = READ_BLOCK;
  size_t n = 0;
  const char* zero = nullptr;
  bool scanned = false;
  if (room > 0 && ahead_.running()) {
    if (stop_signal_received()) return script_status::STOPPED;
    n = ahead_.take(buffer_ + file_.held, room, &zero);
    scanned = n > 0;
  }
  if (room > 0 && n == 0) {
    int fd = fileno(file_.file.get());
    ssize_t got;
    do {
      if (file_.waits) wait_readable(fd);
      if (stop_signal_received()) return script_status::STOPPED;
      got = read(fd, buffer_ + file_.held, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      script_.failure.reasons = "cannot read " + terminal_text(opened_path()) + ": " + strerror(errno);
      return fail("file read failed");
    }
    if (got == 0) file_.ended = true;
    n = static_cast<size_t>(got);
  }
  // The parser takes a zero byte for the end of the text, so the text read
  // ends there; reaching it is a load error like the end of a cut file.
  if (!scanned) zero = static_cast<const char*>(memchr(buffer_ + file_.held, 0, n));
  if (zero) {
    n = static_cast<size_t>(zero - (buffer_ + file_.held));
    file_.nul = true;
    file_.ended = true;
  }
  file_.held += static_cast<uint32_t>(n);
  buffer_[file_.held] = 0;
  return script_status::READY;
}

// Counted in the copy of the text as read, which the document keeps: the
// parser writes into the buffer itself.
void script_reader::count_lines(line_mark& mark, uint32_t to) const {
  const char* from = source_ + file_.raw_begin + (mark.offset - file_.raw_file);
  const char* end = source_ + file_.raw_begin + (to - file_.raw_file);
  const char* p = from;
  uint32_t lines = 0;
  const char* last = nullptr;  // the last line feed, when known
#if defined(__SSE2__)
  // Into byte counters, summed before they can overflow, the last few
  // bytes in a load that ends with them: a step's position asks for the
  // few lines since the last step's, so the fixed work counts, and
  // compaction for all lines since the last one (a pretty-printed script
  // has a line every few dozen bytes, too often for a library search per
  // line).
  if (end - p >= 16) {
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    auto sum = [&zero](__m128i negated) {
      __m128i sums = _mm_sad_epu8(_mm_sub_epi8(zero, negated), zero);
      return static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    };
    // Sixty-four bytes a block while more are left. A block adds at most
    // four to a counter, so 63 blocks go before a sum; the loop's one bound
    // is where those end. Each match is -1: the counters run down from
    // zero. The last round's counters take the (at most three) sixteen
    // bytes left but the last few.
    __m128i negated = zero;
    size_t blocks = static_cast<size_t>(end - p - 1) / 64;
    while (blocks != 0) {
      size_t round = blocks < 63 ? blocks : 63;
      blocks -= round;
      const char* round_end = p + 64 * round;
      do {
        const __m128i* block = reinterpret_cast<const __m128i*>(p);
        __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(block), newline);
        __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(block + 1), newline);
        __m128i c = _mm_cmpeq_epi8(_mm_loadu_si128(block + 2), newline);
        __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(block + 3), newline);
        negated = _mm_add_epi8(negated, _mm_add_epi8(_mm_add_epi8(a, b), _mm_add_epi8(c, d)));
        p += 64;
      } while (p != round_end);
      if (blocks != 0) {
        lines += sum(negated);
        negated = zero;
      }
    }
    for (; end - p > 16; p += 16) {
      negated = _mm_add_epi8(negated, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), newline));
    }
    lines += sum(negated);
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)), newline)));
    bits &= ~((1u << (16 - (end - p))) - 1);
    if (bits) last = end - 16 + (31 - __builtin_clz(bits));
    for (; bits; bits &= bits - 1) ++lines;
    p = end;
  }
#endif
  for (; p < end; ++p) lines += *p == '\n';
  if (lines == 0) {
    mark.offset = to;
    return;
  }
  mark.line += lines;
  // The line's start follows the last line feed, looked for from the end
  // when the last load had none.
  if (!last) {
    last = end - 1;
    while (*last != '\n') --last;
  }
  mark.line_start = file_.raw_file + static_cast<uint32_t>(last + 1 - (source_ + file_.raw_begin));
  mark.offset = to;
}

// A step's name follows its '<' directly. That '<' lies in the text as read,
// or, when the parse last stopped right after it, is the byte just before
// (which compaction did not keep); it is on the anchor's line then.
script_position script_reader::position(uint16_t step) {
  if (step == file_.kept_step) return file_.kept_position;
  return locate(static_cast<uint32_t>(document_.node_text(step) - 1 - buffer_), file_.cursor);
}

uint32_t script_reader::step_line(uint16_t step) {
  if (step == file_.kept_step) return file_.kept_position.line;
  return locate(static_cast<uint32_t>(document_.node_text(step) - 1 - buffer_), file_.cursor).line;
}

std::string script_reader::folder() const {
  const char* path = opened_path();
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
}

script_position script_reader::marked_position() {
  if (script_.marked_dropped) return script_.marked_position;
  return position(script_.marked);
}

void script_reader::marked_summary(char* out, size_t size) const {
  if (script_.marked_dropped) {
    snprintf(out, size, "%s", script_.marked_summary);
  } else {
    step_summary(document_, script_.marked, out, size);
  }
}

void script_reader::keep_marked() {
  if (script_.marked == XML_NONE) return;
  script_.marked_position = position(script_.marked);
  step_summary(document_, script_.marked, script_.marked_summary, sizeof script_.marked_summary);
  script_.marked = XML_NONE;
  script_.marked_dropped = true;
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
  line_mark mark = file_.cursor;
  script_stop& stop = script_.failure.stop;
  stop.known = true;
  stop.at = locate(at, mark);
  snprintf(stop.found, sizeof stop.found, "%s", found);
}

script_position script_reader::locate(uint32_t at, line_mark& mark) const {
  uint32_t offset = file_.raw_file + at - file_.raw_begin;
  if (at < file_.raw_begin) return {offset, file_.anchor.line, offset - file_.anchor.line_start + 1};
  if (offset < mark.offset) mark = file_.anchor;
  count_lines(mark, offset);
  return {offset, mark.line, offset - mark.line_start + 1};
}

// Where the parse stopped for good, once the step loop got there: a syntax
// error ("XML error 2" as ever), an end tag that closes another element,
// or the end of the text (of the file, or at a NUL byte) inside an element.
script_status script_reader::load_error() {
  xml_status status = document_.status();
  uint16_t open = document_.open_element();
  const char* inside = open == XML_NO_PARENT ? nullptr : document_.node_text(open);
  line_mark mark = file_.cursor;
  bool at_nul = false;
  switch (status) {
    case xml_status::END_TAG_MISMATCH: {
      uint32_t name_length;
      const char* name = document_.mismatched_name(&name_length);
      int length = static_cast<int>(name_length);
      script_position at = locate(document_.error_offset() - 1, mark);
      std::string entry = formatted("XML error: </%.*s> at line %u, column %u does not close <%s>", length, name,
                                    at.line, at.column, inside);
      char found[96];
      snprintf(found, sizeof found, "</%.*s>, which does not close <%.32s>", length > 32 ? 32 : length, name, inside);
      set_stop(document_.error_offset() - 1, found);
      return fail("XML read error", std::move(entry));
    }
    case xml_status::INCOMPLETE: {
      if (file_.nul) {
        at_nul = true;
        break;
      }
      script_position at = locate(file_.held, mark);
      std::string entry;
      char found[96];
      if (inside) {
        entry = formatted("XML error: text ends inside <%s> at line %u, column %u", inside, at.line, at.column);
        snprintf(found, sizeof found, "the end of the text inside <%.40s>", inside);
      } else {
        entry = formatted("XML error: text ends before its first element at line %u, column %u", at.line, at.column);
        snprintf(found, sizeof found, "the end of the text before the first element");
      }
      set_stop(file_.held, found);
      return fail("XML read error", std::move(entry));
    }
    case xml_status::NO_ELEMENT:
      at_nul = file_.nul;
      break;
    case xml_status::COMPLETE:
    case xml_status::TABLE_FULL:
    case xml_status::TOO_DEEP:
    case xml_status::BAD_PROLOG:
    case xml_status::BAD_CDATA:
    case xml_status::BAD_START_TAG:
    case xml_status::BAD_ATTRIBUTE:
    case xml_status::BAD_END_TAG:
    case xml_status::SECOND_ELEMENT:
    case xml_status::NODES_AFTER_OPEN:
      break;
  }
  if (at_nul) {
    script_position at = locate(file_.held, mark);
    set_stop(file_.held, "a NUL byte");
    return fail("XML read error", formatted("XML error: NUL byte at line %u, column %u", at.line, at.column));
  }
  set_stop(document_.error_offset(), excerpt(document_.error_offset()).c_str());
  return fail("XML read error", formatted("XML error %u", SYNTAX_ERROR_NUMBER));
}

script_status script_reader::read_next_step(uint16_t* step) {
  *step = XML_NONE;
  if (script_.failure.cause) return script_status::FAILED;
  if (file_.steps == XML_NONE) return script_status::ENDED;
  for (;;) {
    uint16_t next = following_step();
    if (next != XML_NONE && document_.is_closed(next)) {
      *step = next;
      return script_status::READY;
    }
    if (next == XML_NONE && document_.is_closed(file_.steps)) return read_to_end();
    script_status read = read_on(next);
    if (read != script_status::READY) return read;
  }
}

// What follows "steps" is read too, so that a script cut off after it, or
// broken there, is told; its nodes are dropped as the table fills.
script_status script_reader::read_to_end() {
  while (document_.status() != xml_status::COMPLETE) {
    script_status read = read_on(XML_NONE);
    if (read != script_status::READY) return read;
  }
  file_.steps = XML_NONE;
  file_.current = XML_NONE;
  return script_status::ENDED;
}

// The parser has been handed all text held; what it stopped at says what
// comes next. Where it stopped for good is a load error, told only here,
// once the steps before it have run.
script_status script_reader::read_on(uint16_t open) {
  if (stop_signal_received()) return script_status::STOPPED;
  // Compaction keeps the path to open (or to the parser's open element) and
  // the text not yet parsed: it drops finished steps, and what was skipped
  // (blanks, comments) since the last compaction.
  bool movable = open != XML_NONE || document_.open_element() < document_.node_count();
  bool drops_steps = open == XML_NONE ? document_.node_count() > 2 : open > 2;
  script_status done = script_status::READY;
  switch (document_.status()) {
    case xml_status::TABLE_FULL:
    case xml_status::TOO_DEEP:
      if (!movable || !drops_steps) return step_too_large(open);
      if (open == XML_NONE && document_.status() == xml_status::TOO_DEEP) return nests_too_deep();
      done = compact(open);
      break;
    case xml_status::INCOMPLETE: {
      if (file_.ended) return load_error();
      // Compaction copies what is kept to the start of the buffer; short of
      // a full table it pays only once less than half of the buffer is free.
      bool gains = drops_steps || document_.stop_offset() > file_.compacted_at;
      if (movable && gains && size_ - 1 - file_.held < size_ / 2) {
        done = compact(open);
        if (done != script_status::READY) return done;
      }
      if (file_.held + 1 >= size_) {
        if (file_.steps != XML_NONE && document_.is_closed(file_.steps)) return header_too_large("after");
        return step_too_large(open);
      }
      done = read_file();
      break;
    }
    case xml_status::COMPLETE:
    case xml_status::NO_ELEMENT:
    case xml_status::BAD_PROLOG:
    case xml_status::BAD_CDATA:
    case xml_status::BAD_START_TAG:
    case xml_status::BAD_ATTRIBUTE:
    case xml_status::BAD_END_TAG:
    case xml_status::END_TAG_MISMATCH:
    case xml_status::SECOND_ELEMENT:
    case xml_status::NODES_AFTER_OPEN:
      return load_error();
  }
  if (done != script_status::READY) return done;
  document_.parse();
  return script_status::READY;
}

script_status script_reader::compact(uint16_t open) {
  if (!scratch_.buffer) {
    scratch_.buffer = static_cast<char*>(engine_allocate(nullptr, size_));
    scratch_.document.bind(scratch_.buffer);
  }
  // The kept step's position is taken while its text stands as read, and
  // the lines are counted up to the text not yet parsed, which is kept.
  keep_marked();
  if (open != XML_NONE) file_.kept_position = position(open);
  uint32_t resume = document_.stop_offset();
  count_lines(file_.cursor, file_.raw_file + resume - file_.raw_begin);
  file_.anchor = file_.cursor;

  // The copy carries the text not yet parsed along (from the resume point
  // to the text's zero byte).
  xml_io& copy = scratch_.document;
  bool copied = open == XML_NONE ? document_.copy_path(document_.open_element(), copy, size_)
                                 : document_.copy_subtree(open, copy, size_);
  if (!copied) return step_too_large(open);

  uint16_t node = open == XML_NONE
                      ? copy.open_element()
                      : copy.first_child(XML_ELEMENT, copy.child_element(copy.child_element(XML_NONE, "test"), "steps"));
  copied = open == XML_NONE ? copy.copy_path(node, document_, size_) : copy.copy_subtree(node, document_, size_);
  if (!copied) return step_too_large(open);
  file_.held = static_cast<uint32_t>(document_.scan_end() - buffer_);
  buffer_[file_.held] = 0;
  file_.raw_begin = document_.stop_offset();
  file_.compacted_at = file_.raw_begin;
  file_.raw_file = file_.anchor.offset;

  // The finished steps are gone: the next step is the first one kept. (Once
  // "steps" is closed, the path kept leads elsewhere, and there is none.)
  if (file_.steps != XML_NONE && !document_.is_closed(file_.steps)) {
    file_.steps = document_.child_element(document_.child_element(XML_NONE, "test"), "steps");
  }
  file_.current = XML_NONE;
  file_.kept_step = open == XML_NONE ? XML_NONE : document_.first_child(XML_ELEMENT, file_.steps);
  return script_status::READY;
}

// Without a step to keep, compaction keeps the elements open, one entry
// each; when they are the whole table it would free nothing, and the read
// could not go on.
script_status script_reader::nests_too_deep() {
  uint16_t innermost = document_.open_element();
  uint32_t open = document_.node_count();
  // It was read since the last compaction, which kept fewer: its '<' is in
  // the text as read.
  const char* name = document_.node_text(innermost);
  uint32_t at = static_cast<uint32_t>(name - 1 - buffer_);
  line_mark mark = file_.cursor;
  script_position where = locate(at, mark);
  std::string entry = formatted("XML error: <%s> at line %u, column %u nests too deep: %u elements open, at most %u",
                                name, where.line, where.column, open, XML_MAX_NODES - 1);
  char found[96];
  snprintf(found, sizeof found, "<%.24s>, nested too deep: %u elements open, at most %u", name, open,
           XML_MAX_NODES - 1);
  set_stop(at, found);
  return fail("XML read error", std::move(entry));
}

// The bytes at buffer byte at, up to the line's end, as a quoted text.
std::string script_reader::excerpt(uint32_t at) const {
  if (at >= file_.held) return "the end of the text";
  std::string text = "\"";
  for (uint32_t i = at; i < file_.held && i < at + 24 && buffer_[i] != '\n'; ++i) {
    unsigned char c = static_cast<unsigned char>(buffer_[i]);
    text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return text + "\"";
}

script_status script_reader::step_too_large(uint16_t open) {
  if (open == XML_NONE) {
    return fail("step too large",
                formatted("text between two steps does not fit the script buffer (%u bytes) and node table (%u "
                          "entries)",
                          size_, XML_MAX_NODES));
  }
  std::string entry = formatted("step <%s> does not fit the script buffer (%u bytes) and node table (%u entries)",
                                document_.node_text(open), size_, XML_MAX_NODES);
  script_stop& stop = script_.failure.stop;
  stop.known = true;
  stop.at = position(open);
  snprintf(stop.found, sizeof stop.found, "a step <%.40s> larger than the buffer or the node table",
           document_.node_text(open));
  return fail("step too large", std::move(entry));
}
