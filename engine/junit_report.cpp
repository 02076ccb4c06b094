#include "engine/junit_report.h"

#include <cstdint>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at p (at most end - p bytes), or
// 0 for a byte that does not start one.
size_t utf8_length(const uint8_t* p, const uint8_t* end) {
  size_t n = p[0] < 0xc2 ? 0 : p[0] < 0xe0 ? 2 : p[0] < 0xf0 ? 3 : p[0] < 0xf5 ? 4 : 0;
  if (n == 0 || static_cast<size_t>(end - p) < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  // Overlong three- and four-byte forms, surrogates, beyond U+10FFFF.
  if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] > 0x9f)) return 0;
  if ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] > 0x8f)) return 0;
  return n;
}

// Text made safe for XML content (in_attribute: for a double-quoted
// attribute value, line breaks kept as references). Bytes XML does not allow
// become the four characters \xNN, as in the result document.
void put_escaped(FILE* out, const char* text, bool in_attribute) {
  static const char HEX[] = "0123456789abcdef";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + strlen(text);
  while (p < end) {
    uint8_t c = *p;
    if (c >= 0x80) {
      size_t n = utf8_length(p, end);
      if (n > 0) {
        fwrite(p, 1, n, out);
        p += n;
        continue;
      }
    }
    ++p;
    if (c == '&') {
      fputs("&amp;", out);
    } else if (c == '<') {
      fputs("&lt;", out);
    } else if (c == '>') {
      fputs("&gt;", out);
    } else if (c == '"' && in_attribute) {
      fputs("&quot;", out);
    } else if ((c == '\n' || c == '\t' || c == '\r') && in_attribute) {
      fprintf(out, "&#%u;", c);
    } else if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c >= 0x80) {
      char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
      fwrite(escape, 1, sizeof escape, out);
    } else {
      fputc(c, out);
    }
  }
}

void put_attribute(FILE* out, const char* name, const char* value) {
  fprintf(out, " %s=\"", name);
  put_escaped(out, value, true);
  fputc('"', out);
}

// The headline of a diagnostic: its first line.
void put_first_line(FILE* out, const char* name, const char* text) {
  const char* end = strchr(text, '\n');
  size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
  char line[1024];
  if (n >= sizeof line) n = sizeof line - 1;
  memcpy(line, text, n);
  line[n] = 0;
  put_attribute(out, name, line);
}

// A failure ("failure" in a script, "error" outside every script) with the
// diagnostic's first line as message, the cause as type and the whole
// diagnostic as text.
void put_failure(FILE* out, const char* element, const diagnostic& failure) {
  fprintf(out, "      <%s", element);
  put_first_line(out, "message", failure.text);
  put_attribute(out, "type", failure.message);
  if (failure.file[0]) put_attribute(out, "file", failure.file);
  if (failure.line > 0) fprintf(out, " line=\"%u\"", failure.line);
  fputc('>', out);
  put_escaped(out, failure.text, false);
  fprintf(out, "</%s>\n", element);
}

void put_testcase_start(FILE* out, const char* name, double seconds) {
  fputs("    <testcase", out);
  put_attribute(out, "name", name);
  put_attribute(out, "classname", "module_test");
  put_attribute(out, "file", name);
  fprintf(out, " time=\"%.3f\"", seconds);
}

}  // namespace

void write_junit_report(const run_report& report, FILE* out) {
  uint32_t count = report.script_count();
  bool failed_outside = report.ending() == RUN_FAILED && report.failed_script() == count;
  uint32_t failures = 0, skipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (report.outcome(i) == SCRIPT_FAILED) ++failures;
    if (report.outcome(i) == SCRIPT_NOT_RUN) ++skipped;
  }
  uint32_t errors = failed_outside ? 1 : 0;
  uint32_t tests = count + errors;
  char counts[160];
  snprintf(counts, sizeof counts, " tests=\"%u\" failures=\"%u\" errors=\"%u\" skipped=\"%u\" time=\"%.3f\"", tests,
           failures, errors, skipped, report.run_seconds());

  fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
  fprintf(out, "<testsuites name=\"module_test\"%s>\n", counts);
  fprintf(out, "  <testsuite name=\"module_test\"%s>\n", counts);
  if (failed_outside) {
    // The runner itself failed (the result file, say) before any script ran.
    put_testcase_start(out, "module_test", 0);
    fputs(">\n", out);
    put_failure(out, "error", report.failure());
    fputs("    </testcase>\n", out);
  }
  char reason[4200];
  report.not_run_reason(reason, sizeof reason);
  for (uint32_t i = 0; i < count; ++i) {
    put_testcase_start(out, report.script_path(i), report.seconds(i));
    switch (report.outcome(i)) {
      case SCRIPT_FAILED:
        fputs(">\n", out);
        put_failure(out, "failure", report.failure());
        fputs("    </testcase>\n", out);
        break;
      case SCRIPT_NOT_RUN:
        fputs(">\n      <skipped", out);
        put_attribute(out, "message", reason);
        fputs("/>\n    </testcase>\n", out);
        break;
      default:
        fputs("/>\n", out);
        break;
    }
  }
  fputs("  </testsuite>\n</testsuites>\n", out);
}
