#include "engine/script_reader.h"

#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

// A test error of the run; the engine never returns from it.
[[noreturn]] void test_error(const char* cause) {
  current_engine->error(cause);
  end_process(1);
}

// Read-on appends at most this much at once, so that the text a compaction
// has to move along stays small.
constexpr uint32_t READ_BLOCK = 65536;

// Node entries that a portion of text may add beyond its count: an
// element whose '<' came before the portion, an attribute name whose value
// lies beyond it.
constexpr uint32_t PORTION_SLACK = 4;

// The first c in [p, end), or end.
char* find_byte(char* p, char* end, char c) {
  char* at = static_cast<char*>(memchr(p, c, end - p));
  return at ? at : end;
}

// Just after the first occurrence of marker in [p, end), or end.
char* skip_past(char* p, char* end, const char* marker) {
  size_t n = strlen(marker);
  for (p = find_byte(p, end, marker[0]); p < end; p = find_byte(p + 1, end, marker[0])) {
    if (static_cast<size_t>(end - p) < n) return end;
    if (memcmp(p, marker, n) == 0) return p + n;
  }
  return end;
}

bool starts_with(const char* p, const char* end, const char* literal) {
  size_t n = strlen(literal);
  return static_cast<size_t>(end - p) >= n && memcmp(p, literal, n) == 0;
}

// How far the parser may be handed text from `from` so that the entries it
// adds surely fit into the free ones. The text is read by the parser's own
// token rules, starting in the parser's state, and every place where the
// parser adds an entry is counted: a '<' in content adds the text before it
// and the element or CDATA text it opens ("</" only the text), a quoted
// value in a start tag adds the attribute's name and value. Character data,
// comments and values count nothing however long they are.
char* portion_end(const xml_io& doc, char* from, char* end) {
  uint32_t free = XML_MAX_NODES - doc.node_count();
  if (free <= PORTION_SLACK) return from;
  uint32_t budget = free - PORTION_SLACK;
  enum { TEXT, MARKUP, END_TAG, START_TAG } where;
  switch (doc.parser_state()) {
    case xml_io::MARKUP:
      where = MARKUP;
      break;
    case xml_io::END_TAG:
      where = END_TAG;
      break;
    case xml_io::ATTRIBUTES:
    case xml_io::ATTR_VALUE:
      where = START_TAG;
      break;
    default:
      where = TEXT;
      break;
  }
  char* p = from;
  while (p < end) {
    switch (where) {
      case TEXT: {
        p = find_byte(p, end, '<');
        if (p == end) return end;
        uint32_t weight = p + 1 < end && p[1] == '/' ? 1 : 2;
        if (weight > budget) return p;
        budget -= weight;
        ++p;
        where = MARKUP;
        break;
      }
      case MARKUP:
        where = TEXT;
        if (starts_with(p, end, "!--")) {
          p = skip_past(p + 3, end, "-->");
        } else if (starts_with(p, end, "![CDATA[")) {
          p = skip_past(p + 8, end, "]]>");
        } else if (*p == '?') {
          p = skip_past(p + 1, end, "?>");
        } else {
          where = *p == '/' ? END_TAG : START_TAG;
        }
        break;
      case END_TAG:
        p = find_byte(p, end, '>');
        if (p < end) ++p;
        where = TEXT;
        break;
      case START_TAG:
        while (p < end && *p != '>' && *p != '"' && *p != '\'') ++p;
        if (p == end) return end;
        if (*p == '>') {
          ++p;
          where = TEXT;
        } else {
          if (budget < 2) return p;
          budget -= 2;
          char* close = find_byte(p + 1, end, *p);
          p = close < end ? close + 1 : end;
        }
        break;
    }
  }
  return end;
}

// A bound that needs no look at the text: the parser adds an entry only at
// a byte of its own ('<', a delimiter, a closing quote), so a portion of as
// many bytes as there are free entries always fits.
char* quick_portion_end(const xml_io& doc, char* from, char* end) {
  uint32_t free = XML_MAX_NODES - doc.node_count();
  if (free <= PORTION_SLACK) return from;
  uint32_t budget = free - PORTION_SLACK;
  return static_cast<uint32_t>(end - from) <= budget ? end : from + budget;
}

}  // namespace

compaction_scratch::~compaction_scratch() { free(buffer); }

script_reader::script_reader(char* buffer, uint32_t size, bool owned, compaction_scratch& scratch)
    : buffer_(buffer), size_(size), owned_(owned), scratch_(scratch), document_(buffer) {
  buffer_[0] = 0;
}

script_reader::~script_reader() {
  if (file_) fclose(file_);
  if (owned_) free(buffer_);
}

void script_reader::close() {
  steps_ = XML_NONE;
  current_ = XML_NONE;
  document_.reset();
  held_ = 0;
  handed_ = 0;
  file_ended_ = true;
  buffer_[0] = 0;
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

void script_reader::open(const char* path) {
  close();
  path_ = path;
  file_ = fopen(path, "rb");
  if (!file_) test_error("file open failed");
  file_ended_ = false;
  read_file();
  // An empty text must reach the parser, which calls it a syntax error.
  if (held_ == 0) {
    document_.parse();
    check_status();
  }
  find_steps();
  current_ = XML_NONE;
}

// The top-level "test" and its "steps" may lie beyond the first portion
// when much precedes them; nothing can be dropped before "steps" is found.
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
    if (parse_portion()) continue;
    if (handed_ < held_ || file_ended_ || held_ + 1 >= size_) break;
    read_file();
  }
  test_error("top level tag test missing");
}

void script_reader::read_file() {
  uint32_t room = size_ - 1 - held_;
  if (room > READ_BLOCK && held_ > 0) room = READ_BLOCK;
  size_t n = room > 0 ? fread(buffer_ + held_, 1, room, file_) : 0;
  if (n < room) {
    if (ferror(file_)) test_error("file read failed");
    file_ended_ = true;
  }
  held_ += static_cast<uint32_t>(n);
  buffer_[held_] = 0;
}

void script_reader::check_status() {
  uint8_t status = document_.status();
  if (status == XML_COMPLETE || status == XML_INCOMPLETE) return;
  debug_print("XML error %u", status);
  test_error("XML read error");
}

bool script_reader::parse_portion() {
  if (document_.parser_state() == xml_io::DONE) return false;
  char* end = buffer_ + held_;
  char* resume = document_.resume_point();
  // Before the outermost element the parser refuses a text that ends rather
  // than awaiting more, so there the portion must reach past the prolog.
  char* limit = document_.node_count() > 0 ? quick_portion_end(document_, resume, end) : resume;
  if (limit <= buffer_ + handed_) limit = portion_end(document_, resume, end);
  if (limit <= buffer_ + handed_) return false;
  for (;;) {
    char kept = *limit;
    *limit = 0;
    document_.parse();
    *limit = kept;
    handed_ = static_cast<uint32_t>(limit - buffer_);
    bool cut_in_prolog =
        document_.status() == XML_SYNTAX_ERROR && limit < end && document_.scan_end() == limit;
    if (!cut_in_prolog) break;
    char* further = portion_end(document_, document_.resume_point(), end);
    limit = further > limit ? further : end;
  }
  check_status();
  return true;
}

uint16_t script_reader::next_step() {
  for (;;) {
    uint16_t step = current_ == XML_NONE ? document_.first_child(XML_ELEMENT, steps_)
                                         : document_.next_sibling(XML_ELEMENT, steps_, current_);
    if (step == XML_NONE) {
      if (document_.is_closed(steps_) || !read_on(XML_NONE)) return XML_NONE;
    } else if (document_.is_closed(step) || !read_on(step)) {
      return step;
    }
  }
}

bool script_reader::read_on(uint16_t open) {
  if (parse_portion()) return true;
  if (document_.parser_state() == xml_io::DONE) return false;
  bool table_is_limit = handed_ < held_;
  if (!table_is_limit && file_ended_) return false;
  bool compactable =
      open == XML_NONE ? document_.node_count() > 2 && document_.open_element() == steps_ : open > 2;
  // Compaction copies what is kept to the start of the buffer; short of a
  // full table it pays only once less than half of the buffer is free.
  uint32_t room = size_ - 1 - held_;
  if (compactable && (table_is_limit || room < size_ / 2)) {
    compact(open);
    return true;
  }
  if (!table_is_limit && room > 0) {
    read_file();
    return true;
  }
  step_too_large(open);
}

void script_reader::compact(uint16_t open) {
  if (!scratch_.buffer) {
    scratch_.buffer = static_cast<char*>(engine_allocate(nullptr, size_));
    scratch_.document.bind(scratch_.buffer);
  }
  // The text not yet handed to the parser follows the copied pending text.
  char* rest = buffer_ + handed_;
  uint32_t rest_length = held_ - handed_;
  xml_io& copy = scratch_.document;
  bool copied = open == XML_NONE ? document_.copy_path(steps_, copy, size_)
                                 : document_.copy_subtree(open, copy, size_);
  if (!copied) step_too_large(open);
  uint32_t kept = static_cast<uint32_t>(copy.scan_end() - scratch_.buffer);
  if (kept + 1 + rest_length > size_) step_too_large(open);

  uint16_t test = copy.child_element(XML_NONE, "test");
  uint16_t steps = copy.child_element(test, "steps");
  uint16_t node = open == XML_NONE ? steps : copy.first_child(XML_ELEMENT, steps);
  // The copy back must not reach the rest while it still lies in the
  // script buffer; when it might, the rest moves along through the scratch.
  bool staged = kept + 1 > handed_;
  if (staged) {
    memcpy(copy.scan_end(), rest, rest_length);
    rest = copy.scan_end();
  }
  uint32_t capacity = staged ? size_ : handed_;
  copied = open == XML_NONE ? copy.copy_path(node, document_, capacity)
                            : copy.copy_subtree(node, document_, capacity);
  if (!copied) step_too_large(open);
  char* text_end = document_.scan_end();
  memmove(text_end, rest, rest_length);
  handed_ = static_cast<uint32_t>(text_end - buffer_);
  held_ = handed_ + rest_length;
  buffer_[held_] = 0;

  // The finished steps are gone: the next step is the first one kept.
  steps_ = document_.child_element(document_.child_element(XML_NONE, "test"), "steps");
  current_ = XML_NONE;
}

void script_reader::step_too_large(uint16_t open) {
  if (open == XML_NONE) {
    debug_print("text between two steps does not fit the script buffer (%u bytes) and node table (%u entries)",
                size_, XML_MAX_NODES);
  } else {
    debug_print("step <%s> does not fit the script buffer (%u bytes) and node table (%u entries)",
                document_.node_text(open), size_, XML_MAX_NODES);
  }
  test_error("step too large");
}
