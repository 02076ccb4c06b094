#include "websocket/uri.h"

#include <cstring>

namespace {

// Each of ":", "/", "?", "#" and ";" is acted on only at its first
// occurrence; later ones are ordinary characters.
struct scan_marks {
  bool colon;
  bool slash;
  bool question;
  bool hash;
  bool semicolon;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_open(const uri_range& range) { return range.begin && !range.end; }

void end_here(uri_range* range, const char* position) {
  if (is_open(*range)) range->end = position;
}

// The host's first character decides its kind; it is never examined by the
// scan itself.
void begin_host(uri_parts* parts, const char* first) {
  if (*first == '[' || is_digit(*first)) {
    parts->address.begin = first;
  } else {
    parts->host.begin = first;
  }
}

// One pass over text. Returns false when the scheme colon is the last
// character. Every look-ahead stops at the terminator.
bool scan(uri_parts* parts, const char* text, scan_marks* marks) {
  const char* p = text;
  while (*p) {
    switch (*p) {
      case '?':
        if (marks->question) break;
        end_here(&parts->path, p);
        end_here(&parts->host, p);
        end_here(&parts->address, p);
        end_here(&parts->fragment, p);
        parts->query.begin = p + 1;
        marks->question = true;
        break;
      case '#':
        if (marks->hash) break;
        end_here(&parts->path, p);
        end_here(&parts->host, p);
        end_here(&parts->address, p);
        end_here(&parts->params, p);
        end_here(&parts->query, p);
        parts->fragment.begin = p + 1;
        marks->hash = true;
        break;
      case '/':
        if (marks->slash) break;
        if (is_open(parts->address)) {
          parts->address.end = p;
        } else {
          end_here(&parts->host, p);
        }
        end_here(&parts->params, p);
        parts->path.begin = p;
        marks->slash = true;
        break;
      case ':':
        if (marks->colon) break;
        marks->colon = true;
        if (p[1] == '\0') return false;
        parts->scheme = {text, p};
        if (p[1] != '/') {
          begin_host(parts, p + 1);
          p += 2;
          continue;
        }
        parts->slashes.begin = p + 1;
        parts->slashes.end = p[2] == '/' ? p + 3 : p + 2;
        // The host starts three characters after the colon. A text that
        // ends before that has no host, and a third "/" starts the path.
        if (p[2] == '\0') {
          p += 2;
          continue;
        }
        if (p[3] == '\0' || p[3] == '/') {
          p += 3;
          continue;
        }
        begin_host(parts, p + 3);
        p += 4;
        continue;
      case ';':
        if (marks->semicolon) break;
        end_here(&parts->host, p);
        end_here(&parts->address, p);
        parts->params.begin = p + 1;
        marks->semicolon = true;
        // The character after ";" is skipped, unless it is the terminator.
        p += p[1] == '\0' ? 1 : 2;
        continue;
      default:
        break;
    }
    ++p;
  }
  end_here(&parts->address, p);
  end_here(&parts->host, p);
  end_here(&parts->path, p);
  end_here(&parts->fragment, p);
  end_here(&parts->query, p);
  end_here(&parts->params, p);
  return true;
}

const char* find_char(const char* begin, const char* end, char c) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == c) return p;
  }
  return nullptr;
}

// "user:password@host": the part after the first "@" becomes the host or
// address, provided at least one character follows the "@".
void split_user_information(uri_parts* parts) {
  uri_range* range = parts->host.begin ? &parts->host : parts->address.begin ? &parts->address : nullptr;
  if (!range) return;
  const uri_range old = *range;
  const char* at = find_char(old.begin, old.end, '@');
  if (!at || at + 1 >= old.end) return;

  const char* name_end = old.begin;
  while (*name_end != ':' && *name_end != '@') ++name_end;
  parts->user = {old.begin, name_end};
  if (*name_end == ':') parts->password = {name_end + 1, at};

  parts->host = {};
  parts->address = {};
  // Only a digit makes an address here; a "[" after user information is a host name.
  if (is_digit(at[1])) {
    parts->address = {at + 1, old.end};
  } else {
    parts->host = {at + 1, old.end};
  }
}

void split_path_and_file(uri_parts* parts, const char* text_end) {
  if (!parts->path.begin) return;
  const char* path_end = parts->path.end;
  const char* last_slash = nullptr;
  for (const char* p = parts->path.begin; p < path_end; ++p) {
    if (*p == '/') last_slash = p;
  }
  if (last_slash) {
    parts->file.begin = last_slash + 1;
    parts->path.end = last_slash + 1;
  } else {
    parts->file.begin = parts->path.begin;
    parts->path = {};
  }
  const char* file_end = parts->query.begin      ? parts->query.begin - 1
                         : parts->fragment.begin ? parts->fragment.begin - 1
                                                 : text_end;
  // A "?" or "#" before the path's start would give a range that ends
  // before it begins; the file then ends with the path.
  if (file_end < parts->file.begin) file_end = path_end;
  parts->file.end = file_end;
}

// The port follows the host's last ":"; a "]" stops the search so that the
// colons of an IPv6 literal are never taken for the separator.
void split_port(uri_parts* parts) {
  uri_range* range = parts->address.begin ? &parts->address : parts->host.begin ? &parts->host : nullptr;
  if (!range || range->end <= range->begin) return;
  const char* p = range->end - 1;
  while (p > range->begin && *p != ':' && *p != ']') --p;
  if (p > range->begin && *p == ':' && p + 1 < range->end && is_digit(p[1])) {
    parts->port = {p + 1, range->end};
    range->end = p;
  }
}

}  // namespace

bool uri_parse(uri_parts* parts, const char* text) {
  if (!text || !*text) return false;
  *parts = {};
  scan_marks marks = {};

  // A relative reference: no scheme, host or further path start is looked for.
  if (*text == '.' || *text == '/') {
    parts->path.begin = text;
    marks.colon = true;
    marks.slash = true;
  }
  bool is_parsed = scan(parts, text, &marks);
  // Neither scheme nor path: the whole text is a path.
  if (is_parsed && !parts->scheme.begin && !parts->path.begin) {
    parts->path.begin = text;
    is_parsed = scan(parts, text, &marks);
  }
  // A failed scan may leave ranges open; none of them is kept.
  if (!is_parsed) {
    *parts = {};
    return false;
  }

  if (parts->scheme.begin) split_user_information(parts);
  split_path_and_file(parts, text + strlen(text));
  split_port(parts);
  return true;
}
