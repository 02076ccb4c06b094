/*
 * Decides from the stream and the environment whether colour is used; a null stream counts as no
 * terminal, and an unset TERM forbids nothing.
 */
#include "reports/terminal_colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool colour_wanted(bool is_terminal, const char* no_color, const char* term) {
  if (!is_terminal) return false;
  if (no_color && no_color[0]) return false;
  return !(term && strcmp(term, "dumb") == 0);
}

terminal_colour::terminal_colour(FILE* stream)
    : enabled_(colour_wanted(stream && isatty(fileno(stream)), getenv("NO_COLOR"), getenv("TERM"))) {}
