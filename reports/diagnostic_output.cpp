/*
 * Writes failures, warnings and failed outputs to one stream, deciding colour afresh for each
 * diagnostic.
 */
#include "reports/diagnostic_output.h"

#include <cerrno>
#include <cstring>

#include "reports/terminal_colour.h"
#include "reports/terminal_text.h"

void print_diagnostic(FILE* out, const std::string& text, bool colour) {
  size_t line_end = text.find('\n');
  size_t at = std::string::npos;
  const char* word = nullptr;
  for (const char* candidate : {": error:", ": warning:"}) {
    size_t found = text.find(candidate);
    // The earliest marker on the first line wins, so a later ": warning:" inside the cause stays
    // plain. Without a line feed, line_end is npos and the whole text counts.
    if (found < line_end && found < at) {
      at = found;
      word = candidate;
    }
  }
  if (!colour || !word) {
    fprintf(out, "%s\n", text.c_str());
    return;
  }
  terminal_colour c(true);
  size_t length = strlen(word) - 2;  // the word and its colon, without ": "
  // For "a:1:2: error: x", at is 5 and length 6: "a:1:2" and ": " stay plain, "error:" is
  // coloured, and the rest resumes at offset 13.
  fprintf(out, "%.*s: %s%s%.*s%s%s\n", static_cast<int>(at), text.c_str(), c.bold(),
          word[2] == 'e' ? c.red() : c.yellow(), static_cast<int>(length), word + 2, c.reset(),
          text.c_str() + at + 2 + length);
}

void diagnostic_output::error(const run_failure& failure) {
  if (failure.shown()) print_diagnostic(out_, failure.text, terminal_colour(out_).enabled());
}

void diagnostic_output::warning(const run_failure& warning) {
  print_diagnostic(out_, warning.text, terminal_colour(out_).enabled());
}

void diagnostic_output::output_failed(const output_failure& failure) {
  // An error of zero would read as success, so EIO supplies the reason.
  const char* reason = strerror(failure.error != 0 ? failure.error : EIO);
  if (failure.is_result) {
    fprintf(out_, "%s: %s: %s\n", failure.cause, terminal_text(failure.path).c_str(), reason);
  } else {
    fprintf(out_, "module_test: cannot write the %s %s: %s\n", failure.what, terminal_text(failure.path).c_str(),
            reason);
  }
}
