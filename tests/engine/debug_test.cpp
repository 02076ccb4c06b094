/*
 * Checks debug and trace output by comparing the steps section of the result document with the
 * exact entries expected. A test starts the engine, prints, and calls finish before it reads the
 * file back. Other tests make the same calls with no engine, let trace_exit end a child process,
 * and read back diagnostic notes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/debug.h"
#include "engine/engine_api.h"
#include "host/trace.h"
#include "tests/support/engine_fixture.h"

namespace {

using ::testing::ExitedWithCode;

// The line feed stands inside the CDATA section, so callers pass the text without one.
std::string entry(const std::string& text) { return "<dbg><![CDATA[" + text + "\n]]></dbg>\n"; }

using Debug = engine_fixture;

TEST_F(Debug, TextsUpToTheLimitAreWrittenWhole) {
  start();
  std::string longest(DEBUG_TEXT_MAX, 'd');
  std::string longest_trace(TRACE_TEXT_MAX, 't');
  debug_print("%s", longest.c_str());
  trace_print("%s", longest_trace.c_str());
  debug_print("n=%u, s=%s.", 7u, "x");
  engine->finish();
  EXPECT_EQ(steps_section(), entry(longest) + entry(longest_trace) + entry("n=7, s=x."));
}

TEST_F(Debug, LongerTextsAreCutWithAnEntrySayingSo) {
  start();
  // An overlong text gives two entries: its first 7999 (debug) or 1999 (trace) characters, then a
  // note with the kept and the full length.
  debug_print("%s", std::string(8500, 'd').c_str());
  trace_print("%s", std::string(2500, 't').c_str());
  engine->finish();
  EXPECT_EQ(steps_section(),
            entry(std::string(DEBUG_TEXT_MAX, 'd')) + entry("debug text cut to 7999 of 8500 characters") +
                entry(std::string(TRACE_TEXT_MAX, 't')) + entry("debug text cut to 1999 of 2500 characters"));
}

// Keeps the low 32 bits of the pointer, as eight hex digits.
std::string address_of(const void* p) {
  char text[16];
  snprintf(text, sizeof text, "%8.8x: ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

TEST_F(Debug, HexdumpShowsSixteenBytesALine) {
  start();
  uint8_t bytes[17];
  // The last value, 0xf0 + 16 = 0x100, is cut to 00 and stands alone on the second line, under its
  // own address.
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(0xf0 + i);
  debug_hexdump(bytes, 17);
  debug_hexdump(bytes, 0);
  engine->finish();
  EXPECT_EQ(steps_section(), entry(address_of(bytes) + "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff") +
                                 entry(address_of(bytes + 16) + "00"));
}

TEST(DebugWithoutEngine, DebugFunctionsDoNothing) {
  ASSERT_EQ(current_engine, nullptr);
  debug_print("%s", "nothing");
  trace_print("%s", "nothing");
  uint8_t byte = 1;
  debug_hexdump(&byte, 1);
  EXPECT_EXIT(trace_exit(3), ExitedWithCode(3), "");
}

TEST_F(Debug, TraceExitClosesTheDocumentWithoutAnErrorEntry) {
  EXPECT_EXIT(
      {
        start();
        trace_print("unhandled state (%u)", 9u);
        trace_exit(1);
      },
      ExitedWithCode(1), "");
  EXPECT_EQ(result(), std::string(DOCUMENT_OPENING) + entry("unhandled state (9)") +
                          "</steps>\n<objects>\n<obj name=\"test-engine\" color=\"ff0000\"/>\n" + DOCUMENT_CLOSING);
}

// A note quotes a script's text: its control bytes are escaped, its line
// feeds kept for the diagnostic to indent.
TEST(DiagnosticNotes, NotesAreShownAsTerminalText) {
  // Drops notes left by earlier tests, since the call below must return just these two.
  take_diagnostic_notes();
  diagnostic_note("no test object is named \"%s\"", "a\x1b[2J");
  diagnostic_note("step: %s", "<exe\n  obj=\"x\"/>");
  EXPECT_EQ(take_diagnostic_notes(), "no test object is named \"a\\x1b[2J\"\nstep: <exe\n  obj=\"x\"/>\n");
}

}  // namespace
