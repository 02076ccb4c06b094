#include "engine/engine.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/object.h"

// The including script's reading position, kept while an included script
// runs in a buffer of its own.
struct include_frame {
  include_frame* link = nullptr;
  xml_io document{nullptr};
  char* script_buffer = nullptr;
  int32_t last_read_count = 0;
  uint16_t steps_element = XML_NONE;
  uint16_t current_step = XML_NONE;
  FILE* script_file = nullptr;
  const char* current_script_path = "";
  uint32_t held = 0;
  uint32_t handed = 0;
  bool file_ended = false;
};

struct compaction_scratch {
  char* buffer;
  xml_io document;
  explicit compaction_scratch(char* text) : buffer(text), document(text) {}
};

namespace {

constexpr char RESULT_OPENING[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"test.xsl\"?>\n"
    "<test build=\"123018\">\n"
    "<steps>\n";
static_assert(sizeof RESULT_OPENING - 1 == 120, "the opening of the result document is 120 bytes");

constexpr const char* colour_palette[32] = {
    "9090b0", "9090f0", "90b090", "90b0d0", "90d0b0", "90d0f0", "90f090", "90f0d0", "b09090", "b090d0", "b0b0b0",
    "b0b0f0", "b0d090", "b0d0d0", "b0f0b0", "b0f0f0", "d090b0", "d090f0", "d0b090", "d0b0d0", "d0d0b0", "d0d0f0",
    "d0f090", "d0f0d0", "f09090", "f090d0", "f0b0b0", "f0b0f0", "f0d090", "f0d0d0", "f0f090", "f0f0f0",
};

// Read-on appends at most this much at once, so that the text a compaction
// has to move along stays small.
constexpr uint32_t READ_BLOCK = 65536;

// Node entries that a portion of text may add beyond its count: an
// element whose '<' came before the portion, an attribute name whose value
// lies beyond it.
constexpr uint32_t PORTION_SLACK = 4;

// Bytes the result document needs a second look at: controls, ']' (which
// may end a CDATA section) and everything that is not ASCII.
struct clean_classes {
  bool special[256] = {};
  constexpr clean_classes() {
    for (int c = 0; c < 0x20; ++c) special[c] = c != '\t' && c != '\n' && c != '\r';
    special[static_cast<unsigned char>(']')] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
  }
};
constexpr clean_classes CLEAN;

// Whether any of the eight bytes at p is below 0x20, above 0x7f or ']'
// (blanks below 0x20 included: the byte-wise path lets them pass).
inline bool has_special_byte(const uint8_t* p) {
  constexpr uint64_t ONES = 0x0101010101010101ull;
  constexpr uint64_t HIGHS = 0x8080808080808080ull;
  uint64_t w;
  memcpy(&w, p, sizeof w);
  uint64_t below_space = (w - ONES * 0x20) & ~w;
  uint64_t bracket = w ^ (ONES * ']');
  uint64_t is_bracket = (bracket - ONES) & ~bracket;
  return ((below_space | is_bracket | w) & HIGHS) != 0;
}

// Length of the well-formed UTF-8 sequence of an XML character at p, or 0.
// Overlong forms, surrogates, values above U+10FFFF and U+FFFE, U+FFFF are
// not characters XML allows.
size_t utf8_character(const uint8_t* p, const uint8_t* end) {
  uint8_t c = p[0];
  size_t n = end - p;
  auto follows = [](uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; };
  if (c < 0xc2) return 0;
  if (c < 0xe0) return n >= 2 && follows(p[1], 0x80, 0xbf) ? 2 : 0;
  if (c < 0xf0) {
    if (n < 3) return 0;
    uint8_t low = c == 0xe0 ? 0xa0 : 0x80;
    uint8_t high = c == 0xed ? 0x9f : 0xbf;
    if (!follows(p[1], low, high) || !follows(p[2], 0x80, 0xbf)) return 0;
    if (c == 0xef && p[1] == 0xbf && p[2] >= 0xbe) return 0;
    return 3;
  }
  if (c < 0xf5) {
    if (n < 4) return 0;
    uint8_t low = c == 0xf0 ? 0x90 : 0x80;
    uint8_t high = c == 0xf4 ? 0x8f : 0xbf;
    return follows(p[1], low, high) && follows(p[2], 0x80, 0xbf) && follows(p[3], 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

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

void* allocate(void* old, size_t size) {
  void* p = realloc(old, size);
  if (p) return p;
  if (current_engine) current_engine->error("out of memory");
  fputs("Error: out of memory\n", stdout);
  end_process(1);
}

}  // namespace

void end_process(int status) {
  fflush(nullptr);
  _exit(status);
}

test_engine::test_engine(char* buffer, uint32_t size, const char* result_path)
    : script_buffer(buffer),
      buffer_size(size),
      last_read_count(0),
      script_queue(nullptr),
      current_script_path(""),
      queue_count(0),
      queue_next(0),
      script_file(nullptr),
      result_file(nullptr),
      script_document(buffer),
      steps_element(XML_NONE),
      current_step(XML_NONE),
      include_stack(nullptr),
      hold_flag(0),
      colour_counter(0),
      objects_list(nullptr),
      objects_length(0),
      objects_capacity(0),
      queue_capacity(SCRIPT_QUEUE_START),
      held(0),
      handed(0),
      file_ended(true),
      include_depth(0),
      echo_buffer(nullptr),
      echo_capacity(SCRIPT_BUFFER_SIZE),
      scratch(nullptr),
      finished(false) {
  current_engine = this;
  script_buffer[0] = 0;
  script_queue = static_cast<const char**>(allocate(nullptr, queue_capacity * sizeof *script_queue));
  echo_buffer = static_cast<char*>(allocate(nullptr, echo_capacity));
  if (result_path) {
    result_file = fopen(result_path, "w");
    if (!result_file) test_engine::error("file open failed");
  } else {
    result_file = stdout;
  }
  fwrite(RESULT_OPENING, 1, sizeof RESULT_OPENING - 1, result_file);
}

test_engine::~test_engine() {
  while (include_stack) pop_include();
  if (script_file) fclose(script_file);
  if (result_file && result_file != stdout) fclose(result_file);
  free(script_queue);
  free(objects_list);
  free(echo_buffer);
  if (scratch) free(scratch->buffer);
  delete scratch;
  if (current_engine == this) current_engine = nullptr;
}

void test_engine::add_script(const char* path) {
  if (queue_count == queue_capacity) {
    queue_capacity *= 2;
    script_queue = static_cast<const char**>(allocate(script_queue, queue_capacity * sizeof *script_queue));
  }
  script_queue[queue_count++] = path;
}

void test_engine::hold() { hold_flag = 1; }

void test_engine::load_script(const char* path) {
  steps_element = XML_NONE;
  script_document.reset();
  held = 0;
  handed = 0;
  file_ended = true;
  script_buffer[0] = 0;
  if (script_file) {
    fclose(script_file);
    script_file = nullptr;
  }
  if (!path) {
    if (queue_next >= queue_count) return;
    path = script_queue[queue_next++];
  }
  current_script_path = path;
  script_file = fopen(path, "rb");
  if (!script_file) test_engine::error("file open failed");
  file_ended = false;
  read_file();
  // An empty text must reach the parser, which calls it a syntax error.
  if (held == 0) {
    script_document.parse();
    check_status();
  }
  find_steps();
  current_step = XML_NONE;
}

// The top-level "test" and its "steps" may lie beyond the first portion
// when much precedes them; nothing can be dropped before "steps" is found.
void test_engine::find_steps() {
  for (;;) {
    uint16_t top = script_document.child_element(XML_NONE, "test");
    if (top != XML_NONE) {
      steps_element = script_document.child_element(top, "steps");
      if (steps_element != XML_NONE) return;
      if (script_document.is_closed(top)) break;
    } else if (script_document.node_count() > 0) {
      break;
    }
    if (parse_portion()) continue;
    if (handed < held || file_ended || held + 1 >= buffer_size) break;
    read_file();
  }
  test_engine::error("top level tag test missing");
}

void test_engine::read_file() {
  uint32_t room = buffer_size - 1 - held;
  if (room > READ_BLOCK && held > 0) room = READ_BLOCK;
  size_t n = room > 0 ? fread(script_buffer + held, 1, room, script_file) : 0;
  if (n < room) {
    if (ferror(script_file)) test_engine::error("file read failed");
    file_ended = true;
  }
  held += static_cast<uint32_t>(n);
  script_buffer[held] = 0;
  last_read_count = static_cast<int32_t>(n);
}

void test_engine::check_status() {
  uint8_t status = script_document.status();
  if (status == XML_COMPLETE || status == XML_INCOMPLETE) return;
  debug_print("XML error %u", status);
  test_engine::error("XML read error");
}

bool test_engine::parse_portion() {
  if (script_document.parser_state() == xml_io::DONE) return false;
  char* end = script_buffer + held;
  char* resume = script_document.resume_point();
  // Before the outermost element the parser refuses a text that ends rather
  // than awaiting more, so there the portion must reach past the prolog.
  char* limit = script_document.node_count() > 0 ? quick_portion_end(script_document, resume, end) : resume;
  if (limit <= script_buffer + handed) limit = portion_end(script_document, resume, end);
  if (limit <= script_buffer + handed) return false;
  for (;;) {
    char kept = *limit;
    *limit = 0;
    script_document.parse();
    *limit = kept;
    handed = static_cast<uint32_t>(limit - script_buffer);
    bool cut_in_prolog =
        script_document.status() == XML_SYNTAX_ERROR && limit < end && script_document.scan_end() == limit;
    if (!cut_in_prolog) break;
    char* further = portion_end(script_document, script_document.resume_point(), end);
    limit = further > limit ? further : end;
  }
  check_status();
  return true;
}

uint16_t test_engine::next_step() {
  for (;;) {
    uint16_t step = current_step == XML_NONE ? script_document.first_child(XML_ELEMENT, steps_element)
                                             : script_document.next_sibling(XML_ELEMENT, steps_element, current_step);
    if (step == XML_NONE) {
      if (script_document.is_closed(steps_element) || !read_on(XML_NONE)) return XML_NONE;
    } else if (script_document.is_closed(step) || !read_on(step)) {
      return step;
    }
  }
}

bool test_engine::read_on(uint16_t open) {
  if (parse_portion()) return true;
  if (script_document.parser_state() == xml_io::DONE) return false;
  bool table_is_limit = handed < held;
  if (!table_is_limit && file_ended) return false;
  bool compactable =
      open == XML_NONE ? script_document.node_count() > 2 && script_document.open_element() == steps_element : open > 2;
  // Compaction copies what is kept to the start of the buffer; short of a
  // full table it pays only once less than half of the buffer is free.
  uint32_t room = buffer_size - 1 - held;
  if (compactable && (table_is_limit || room < buffer_size / 2)) {
    compact(open);
    return true;
  }
  if (!table_is_limit && room > 0) {
    read_file();
    return true;
  }
  step_too_large(open);
}

void test_engine::compact(uint16_t open) {
  if (!scratch) scratch = new compaction_scratch(static_cast<char*>(allocate(nullptr, buffer_size)));
  // The text not yet handed to the parser follows the copied pending text.
  char* rest = script_buffer + handed;
  uint32_t rest_length = held - handed;
  xml_io& copy = scratch->document;
  bool copied = open == XML_NONE ? script_document.copy_path(steps_element, copy, buffer_size)
                                 : script_document.copy_subtree(open, copy, buffer_size);
  if (!copied) step_too_large(open);
  uint32_t kept = static_cast<uint32_t>(copy.scan_end() - scratch->buffer);
  if (kept + 1 + rest_length > buffer_size) step_too_large(open);

  uint16_t test = copy.child_element(XML_NONE, "test");
  uint16_t steps = copy.child_element(test, "steps");
  uint16_t node = open == XML_NONE ? steps : copy.first_child(XML_ELEMENT, steps);
  // The copy back must not reach the rest while it still lies in the
  // script buffer; when it might, the rest moves along through the scratch.
  bool staged = kept + 1 > handed;
  if (staged) {
    memcpy(copy.scan_end(), rest, rest_length);
    rest = copy.scan_end();
  }
  uint32_t capacity = staged ? buffer_size : handed;
  copied = open == XML_NONE ? copy.copy_path(node, script_document, capacity)
                            : copy.copy_subtree(node, script_document, capacity);
  if (!copied) step_too_large(open);
  char* text_end = script_document.scan_end();
  memmove(text_end, rest, rest_length);
  handed = static_cast<uint32_t>(text_end - script_buffer);
  held = handed + rest_length;
  script_buffer[held] = 0;

  // The finished steps are gone: the next step is the first one kept.
  steps_element = script_document.child_element(script_document.child_element(XML_NONE, "test"), "steps");
  current_step = XML_NONE;
}

void test_engine::step_too_large(uint16_t open) {
  if (open == XML_NONE) {
    debug_print("text between two steps does not fit the script buffer (%u bytes) and node table (%u entries)",
                buffer_size, XML_MAX_NODES);
  } else {
    debug_print("step <%s> does not fit the script buffer (%u bytes) and node table (%u entries)",
                script_document.node_text(open), buffer_size, XML_MAX_NODES);
  }
  test_engine::error("step too large");
}

void test_engine::advance() {
  while (!hold_flag) {
    if (steps_element != XML_NONE) {
      uint16_t step = next_step();
      if (step != XML_NONE) {
        current_step = step;
        echo(step);
        return;
      }
    }
    if (include_stack) {
      pop_include();
      continue;
    }
    load_script(nullptr);
    if (steps_element == XML_NONE) {
      current_step = XML_NONE;
      return;
    }
  }
  hold_flag = 0;
  if (current_step == XML_NONE && steps_element != XML_NONE) {
    current_step = script_document.first_child(XML_ELEMENT, steps_element);
  }
}

void test_engine::run() {
  load_script(nullptr);
  advance();
  while (current_step != XML_NONE) {
    const char* tag = script_document.node_text(current_step);
    if (strcmp(tag, "exe") == 0) {
      const char* name = script_document.attribute(current_step, "obj");
      if (!name) test_engine::error("obj missing");
      test_object* object = find_object(name);
      if (!object) test_engine::error("obj not found");
      object->exe(current_step);
    } else if (strcmp(tag, "inc") == 0) {
      enter_include(current_step);
    } else {
      const char* name = script_document.attribute(current_step, "obj");
      debug_print("exe expected, ev=%s, obj=%s.", tag, name ? name : "");
      test_engine::error("exe expected");
    }
    advance();
  }
}

uint16_t test_engine::next_check(const char* name) {
  advance();
  if (current_step == XML_NONE) return XML_NONE;
  const char* tag = script_document.node_text(current_step);
  if (strcmp(tag, "chk") == 0) {
    const char* obj = script_document.attribute(current_step, "obj");
    return obj && name && strcmp(obj, name) == 0 ? current_step : XML_NONE;
  }
  if (strcmp(tag, "inc") == 0) {
    enter_include(current_step);
    return next_check(name);
  }
  return XML_NONE;
}

void test_engine::enter_include(uint16_t step) {
  const char* file = script_document.attribute(step, "file");
  if (!file) {
    debug_print("inc without a file attribute");
    test_engine::error("file missing");
  }
  if (include_depth >= INCLUDE_DEPTH_MAX) {
    debug_print("include nesting too deep: %s would be level %u of at most %u", file, include_depth + 1,
                INCLUDE_DEPTH_MAX);
    test_engine::error("include nesting too deep");
  }
  include_frame* frame = new include_frame;
  frame->link = include_stack;
  frame->document = script_document;
  frame->script_buffer = script_buffer;
  frame->last_read_count = last_read_count;
  frame->steps_element = steps_element;
  frame->current_step = step;
  frame->script_file = script_file;
  frame->current_script_path = current_script_path;
  frame->held = held;
  frame->handed = handed;
  frame->file_ended = file_ended;
  include_stack = frame;
  ++include_depth;
  script_file = nullptr;
  script_buffer = static_cast<char*>(allocate(nullptr, buffer_size));
  script_document.bind(script_buffer);
  load_script(file);
}

void test_engine::pop_include() {
  include_frame* frame = include_stack;
  include_stack = frame->link;
  --include_depth;
  if (script_file) fclose(script_file);
  free(script_buffer);
  script_document = frame->document;
  script_buffer = frame->script_buffer;
  last_read_count = frame->last_read_count;
  steps_element = frame->steps_element;
  current_step = frame->current_step;
  script_file = frame->script_file;
  current_script_path = frame->current_script_path;
  held = frame->held;
  handed = frame->handed;
  file_ended = frame->file_ended;
  delete frame;
}

void test_engine::echo(uint16_t step) {
  if (!result_file || finished) return;
  char* end = echo_buffer;
  while (!script_document.encode(step, &end, echo_buffer + echo_capacity)) {
    echo_capacity *= 2;
    echo_buffer = static_cast<char*>(allocate(echo_buffer, echo_capacity));
    end = echo_buffer;
  }
  write_clean(echo_buffer, end - echo_buffer, false);
  fputc('\n', result_file);
}

void test_engine::write_clean(const char* text, size_t length, bool in_cdata) {
  static const char HEX[] = "0123456789abcdef";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + length;
  const uint8_t* run = p;
  while (p < end) {
    if (end - p >= 8 && !has_special_byte(p)) {
      p += 8;
      continue;
    }
    if (!CLEAN.special[*p]) {
      ++p;
      continue;
    }
    if (*p == ']') {
      if (in_cdata && end - p >= 3 && p[1] == ']' && p[2] == '>') {
        fwrite(run, 1, p + 2 - run, result_file);
        fputs("]]><![CDATA[", result_file);
        p += 2;
        run = p;
      } else {
        ++p;
      }
      continue;
    }
    if (*p >= 0x80) {
      size_t n = utf8_character(p, end);
      if (n > 0) {
        p += n;
        continue;
      }
    }
    fwrite(run, 1, p - run, result_file);
    char escape[4] = {'\\', 'x', HEX[*p >> 4], HEX[*p & 15]};
    fwrite(escape, 1, sizeof escape, result_file);
    run = ++p;
  }
  fwrite(run, 1, end - run, result_file);
}

void test_engine::write_text(const char* text) { fputs(text, result_file); }

void test_engine::debug_write(const char* text, uint32_t length) {
  if (!result_file || finished) return;
  write_text("<dbg><![CDATA[");
  write_clean(text, length, true);
  write_text("\n]]></dbg>\n");
}

void test_engine::add_object(const char* name) {
  if (!name) name = "";
  uint32_t length = static_cast<uint32_t>(strlen(name));
  // "<obj name=\"", "\" color=\"", six digits and "\"/>", the name at worst
  // six bytes for one.
  size_t need = 6 * static_cast<size_t>(length) + 32;
  if (objects_length + need > objects_capacity) {
    if (objects_capacity == 0) objects_capacity = OBJECTS_LIST_START;
    while (objects_length + need > objects_capacity) objects_capacity *= 2;
    objects_list = static_cast<char*>(allocate(objects_list, objects_capacity));
  }
  char* p = objects_list + objects_length;
  auto put = [&p](const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    p += n;
  };
  put("<obj name=\"");
  p += xml_escape(name, length, p);
  put("\" color=\"");
  put(colour_palette[colour_counter % 32]);
  put("\"/>");
  ++colour_counter;
  objects_length = static_cast<uint32_t>(p - objects_list);
}

void test_engine::finish() {
  if (!result_file || finished) return;
  write_text("</steps>\n<objects>\n");
  write_text("<obj name=\"test-engine\" color=\"ff0000\"/>\n");
  if (objects_list) {
    write_clean(objects_list, objects_length, false);
    free(objects_list);
    objects_list = nullptr;
    objects_length = 0;
    objects_capacity = 0;
  }
  write_text("</objects>\n</test>\n");
  fflush(result_file);
  finished = true;
}

void test_engine::error(const char* cause) {
  if (result_file && !finished) write_error_entry(cause);
  printf("Error: %s\n", cause ? cause : "");
  finish();
  end_process(1);
}

void test_engine::write_error_entry(const char* cause) {
  const char* path = current_script_path ? current_script_path : "";
  size_t cause_length = cause ? strlen(cause) : 0;
  size_t path_length = strlen(path);
  // Every byte escapes to at most six; the entry is never cut. Without the
  // memory for it the document is still closed.
  char* entry = static_cast<char*>(malloc(6 * (cause_length + path_length) + 64));
  if (!entry) return;
  char* p = entry;
  auto put = [&p](const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    p += n;
  };
  put("<chk obj=\"test-engine\"><error");
  if (cause) {
    put(" cause=\"");
    p += xml_escape(cause, static_cast<uint32_t>(cause_length), p);
    put("\"");
  }
  put(" file=\"");
  p += xml_escape(path, static_cast<uint32_t>(path_length), p);
  put("\"/></chk>\n");
  write_clean(entry, p - entry, false);
  free(entry);
}
