/*
 * Checks when output is coloured and what is then sent: colour_wanted decides from a terminal flag
 * and two settings, and terminal_colour hands out the escape sequences, or empty strings when off.
 */
#include "reports/terminal_colour.h"

#include <gtest/gtest.h>

namespace {

TEST(TerminalColour, ColourOnlyOnATerminalThatDoesNotRefuseIt) {
  struct row {
    bool terminal;
    const char* no_color;
    const char* term;
    bool wanted;
  };
  const row rows[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, "", "xterm", true},  // an empty NO_COLOR does not count
      {true, "1", "xterm", false},
      {true, "yes", nullptr, false},
      {true, nullptr, "dumb", false},
      {false, nullptr, "xterm", false},  // a file or a pipe
      {false, "1", "dumb", false},
  };
  // The settings are passed as arguments, so the environment of the test run does not matter.
  for (const row& r : rows) {
    EXPECT_EQ(colour_wanted(r.terminal, r.no_color, r.term), r.wanted)
        << "terminal " << r.terminal << ", NO_COLOR " << (r.no_color ? r.no_color : "(unset)") << ", TERM "
        << (r.term ? r.term : "(unset)");
  }
}

TEST(TerminalColour, SequencesAreEmptyWhenOff) {
  terminal_colour off(false);
  // Empty strings, not null, so callers can print them without asking first.
  for (const char* s : {off.red(), off.green(), off.yellow(), off.bold(), off.reset()}) EXPECT_STREQ(s, "");
  terminal_colour on(true);
  EXPECT_STREQ(on.red(), "\033[31m");
  EXPECT_STREQ(on.reset(), "\033[0m");
}

TEST(TerminalColour, AFileIsNeverColoured) {
  // A temporary file is no terminal, whatever the environment says.
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(terminal_colour(file).enabled());
  fclose(file);
}

}  // namespace
