#include "engine/result_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/process.h"
#include "foundation/utf8.h"

namespace {

constexpr char RESULT_OPENING[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"test.xsl\"?>\n"
    "<test build=\"123018\">\n"
    "<steps>\n";
static_assert(sizeof RESULT_OPENING - 1 == 120, "the opening of the result document is 120 bytes");

constexpr size_t RESULT_BLOCK_SIZE = 64 * 1024;

// A document this large has its pages handed to the kernel's write-back as
// the run goes: closing a file that replaced another writes back all it
// holds (ext4 does), in the step loop's time.
constexpr uint64_t WRITE_BACK_FROM = 4 << 20;

constexpr const char* colour_palette[32] = {
    "9090b0", "9090f0", "90b090", "90b0d0", "90d0b0", "90d0f0", "90f090", "90f0d0", "b09090", "b090d0", "b0b0b0",
    "b0b0f0", "b0d090", "b0d0d0", "b0f0b0", "b0f0f0", "d090b0", "d090f0", "d0b090", "d0b0d0", "d0d0b0", "d0d0f0",
    "d0f090", "d0f0d0", "f09090", "f090d0", "f0b0b0", "f0b0f0", "f0d090", "f0d0d0", "f0f090", "f0f0f0",
};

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


}  // namespace

result_writer::~result_writer() {
  write_back_.stop();
  if (file_ && file_ != stdout) fclose(file_);
  free(block_);
  free(echo_buffer_);
  free(objects_);
}

bool result_writer::open(const char* path) {
  echo_capacity_ = ECHO_BUFFER_START;
  echo_buffer_ = static_cast<char*>(engine_allocate(nullptr, echo_capacity_));
  if (path) {
    file_ = fopen(path, "w");
    if (!file_) return false;
    // Written in large blocks as the run goes, never flushed per step: a
    // process killed outright leaves all but the last block on disk. The
    // block is the writer's own, so that a step is encoded straight into
    // it; the file itself keeps no buffer.
    block_ = static_cast<char*>(engine_allocate(nullptr, RESULT_BLOCK_SIZE));
    setvbuf(file_, nullptr, _IONBF, 0);
    path_ = path;
  } else {
    file_ = stdout;
  }
  put(RESULT_OPENING, sizeof RESULT_OPENING - 1);
  return true;
}

void result_writer::record_failure() {
  if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

void result_writer::put(const void* bytes, size_t length) {
  if (write_error_ != 0 || length == 0) return;
  if (block_) {
    if (length <= RESULT_BLOCK_SIZE - block_length_) {
      memcpy(block_ + block_length_, bytes, length);
      block_length_ += length;
      return;
    }
    flush_block();
    if (length < RESULT_BLOCK_SIZE) {
      memcpy(block_, bytes, length);
      block_length_ = length;
      return;
    }
  }
  write_out(bytes, length);
}

void result_writer::write_out(const void* bytes, size_t length) {
  if (write_error_ != 0 || length == 0) return;
  errno = 0;
  if (fwrite(bytes, 1, length, file_) != length) {
    record_failure();
    return;
  }
  written_ += length;
  if (write_back_.running()) {
    write_back_.written(written_);
  } else if (block_ && written_ >= WRITE_BACK_FROM && written_ - length < WRITE_BACK_FROM) {
    struct stat status;
    int fd = fileno(file_);
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && write_back_.start(fd)) write_back_.written(written_);
  }
}

void result_writer::flush_block() {
  write_out(block_, block_length_);
  block_length_ = 0;
}

// A plain step goes straight into the block, its line feed in the place of
// the zero byte the encoder writes after it. Otherwise, and when the step
// does not fit an empty block, it is encoded into a buffer of its own.
inline echo_text result_writer::echo_into_block(const xml_io& document, uint16_t step) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* start = block_ + block_length_;
    char* end = start;
    bool plain = false;
    if (document.encode(step, &end, block_ + RESULT_BLOCK_SIZE, &plain)) {
      if (!plain) return {nullptr, 0};
      *end = '\n';
      block_length_ += static_cast<size_t>(end - start) + 1;
      return {start, static_cast<size_t>(end - start)};
    }
    if (block_length_ == 0) return {nullptr, 0};
    flush_block();
  }
  return {nullptr, 0};
}

// Most steps: a plain step that fits the block. Apart from the rest, so
// that it keeps few values in registers.
echo_text result_writer::echo(const xml_io& document, uint16_t step) {
  if (block_ && is_writing()) {
    char* start = block_ + block_length_;
    char* end = start;
    bool plain = false;
    if (document.encode(step, &end, block_ + RESULT_BLOCK_SIZE, &plain) && plain) {
      *end = '\n';
      block_length_ += static_cast<size_t>(end - start) + 1;
      return {start, static_cast<size_t>(end - start)};
    }
  }
  return echo_otherwise(document, step);
}

echo_text result_writer::echo_otherwise(const xml_io& document, uint16_t step) {
  if (!is_writing()) return {nullptr, 0};
  if (block_) {
    echo_text in_block = echo_into_block(document, step);
    if (in_block.xml) return in_block;
  }
  char* end = echo_buffer_;
  bool plain = false;
  while (!document.encode(step, &end, echo_buffer_ + echo_capacity_, &plain)) {
    echo_capacity_ *= 2;
    echo_buffer_ = static_cast<char*>(engine_allocate(echo_buffer_, echo_capacity_));
    end = echo_buffer_;
  }
  // Plain ASCII outside a CDATA section is what the cleaning pass lets
  // through unchanged; the line feed takes the place of the zero byte the
  // encoder wrote after the step, so that the line is one write.
  if (plain) {
    *end = '\n';
    put(echo_buffer_, end - echo_buffer_ + 1);
    *end = 0;
  } else {
    write_clean(echo_buffer_, end - echo_buffer_, false);
    put("\n", 1);
  }
  return {echo_buffer_, static_cast<size_t>(end - echo_buffer_)};
}

void result_writer::write_clean(const char* text, size_t length, bool in_cdata) {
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
        put(run, p + 2 - run);
        write_text("]]><![CDATA[");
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
    put(run, p - run);
    char escape[4] = {'\\', 'x', HEX[*p >> 4], HEX[*p & 15]};
    put(escape, sizeof escape);
    run = ++p;
  }
  put(run, end - run);
}

void result_writer::write_text(const char* text) { put(text, strlen(text)); }

bool result_writer::debug_entry(const char* text, uint32_t length) {
  if (!is_writing()) return false;
  write_text("<dbg><![CDATA[");
  write_clean(text, length, true);
  write_text("\n]]></dbg>\n");
  return true;
}

const char* result_writer::add_object(const char* name) {
  if (!name) name = "";
  uint32_t length = static_cast<uint32_t>(strlen(name));
  // "<obj name=\"", "\" color=\"", six digits and "\"/>", the name at worst
  // six bytes for one.
  size_t need = 6 * static_cast<size_t>(length) + 32;
  if (objects_length_ + need > objects_capacity_) {
    if (objects_capacity_ == 0) objects_capacity_ = OBJECTS_LIST_START;
    while (objects_length_ + need > objects_capacity_) objects_capacity_ *= 2;
    objects_ = static_cast<char*>(engine_allocate(objects_, objects_capacity_));
  }
  char* p = objects_ + objects_length_;
  auto append = [&p](const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    p += n;
  };
  append("<obj name=\"");
  p += xml_escape(name, length, p);
  append("\" color=\"");
  const char* colour = colour_palette[colour_counter_ % 32];
  append(colour);
  append("\"/>");
  ++colour_counter_;
  objects_length_ = static_cast<uint32_t>(p - objects_);
  return colour;
}

bool result_writer::finish() {
  if (!file_ || finished_) return write_error_ == 0;
  finished_ = true;
  write_text("</steps>\n<objects>\n");
  write_text("<obj name=\"test-engine\" color=\"ff0000\"/>\n");
  if (objects_) {
    write_clean(objects_, objects_length_, false);
    free(objects_);
    objects_ = nullptr;
    objects_length_ = 0;
    objects_capacity_ = 0;
  }
  write_text("</objects>\n</test>\n");
  // Buffered bytes that do not fit the file fail only here, or at the close.
  if (block_) flush_block();
  write_back_.stop();
  errno = 0;
  if (fflush(file_) != 0) record_failure();
  if (file_ != stdout) {
    errno = 0;
    if (fclose(file_) != 0) record_failure();
    file_ = nullptr;
    free(block_);
    block_ = nullptr;
  }
  return write_error_ == 0;
}

bool result_writer::error_entry(const char* cause, const char* script_path) {
  if (!is_writing()) return false;
  const char* path = script_path ? script_path : "";
  size_t cause_length = cause ? strlen(cause) : 0;
  size_t path_length = strlen(path);
  // Every byte escapes to at most six; the entry is never cut. Without the
  // memory for it the document is still closed.
  char* entry = static_cast<char*>(malloc(6 * (cause_length + path_length) + 64));
  if (!entry) return false;
  char* p = entry;
  auto append = [&p](const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    p += n;
  };
  append("<chk obj=\"test-engine\"><error");
  if (cause) {
    append(" cause=\"");
    p += xml_escape(cause, static_cast<uint32_t>(cause_length), p);
    append("\"");
  }
  append(" file=\"");
  p += xml_escape(path, static_cast<uint32_t>(path_length), p);
  append("\"/></chk>\n");
  write_clean(entry, p - entry, false);
  free(entry);
  return true;
}
