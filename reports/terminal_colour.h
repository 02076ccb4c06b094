// Colour for what the runner tells a person on standard error: escape
// sequences only when the stream is a terminal and the user has not asked
// for plain text (NO_COLOR, TERM=dumb). Files and pipes always get plain text.
#pragma once
#include <cstdio>

// Whether colour is wanted for a stream that is (or is not) a terminal, given
// the values of NO_COLOR and TERM (null when unset). A NO_COLOR that is set
// and not empty turns colour off, as the common convention has it.
bool colour_wanted(bool is_terminal, const char* no_color, const char* term);

// The sequences for one stream, fixed when it is built; each is the empty
// text when colour is off, so callers print them unconditionally.
class terminal_colour {
 public:
  explicit terminal_colour(FILE* stream);
  explicit terminal_colour(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const char* red() const { return enabled_ ? "\033[31m" : ""; }
  const char* green() const { return enabled_ ? "\033[32m" : ""; }
  const char* yellow() const { return enabled_ ? "\033[33m" : ""; }
  const char* bold() const { return enabled_ ? "\033[1m" : ""; }
  const char* reset() const { return enabled_ ? "\033[0m" : ""; }

 private:
  bool enabled_;
};
