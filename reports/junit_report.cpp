#include "reports/junit_report.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/utf8.h"

namespace {

// Text made safe for XML content (in_attribute: for a double-quoted
// attribute value, line breaks kept as references). Bytes XML does not allow
// become the four characters \xNN, by the result document's own rule.
void put_escaped(FILE* out, const char* text, bool in_attribute) {
  static const char HEX[] = "0123456789abcdef";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = p + strlen(text);
  while (p < end) {
    uint8_t c = *p;
    if (c >= 0x80) {
      size_t n = utf8_character(p, end);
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

// A failure ("failure" in a script, "error" of the runner) with the
// diagnostic's first line as message, the cause as type and the whole
// diagnostic as text; the message and the text name the file and the line.
void put_failure(FILE* out, const char* element, const char* cause, const char* text) {
  fprintf(out, "      <%s", element);
  put_first_line(out, "message", text);
  put_attribute(out, "type", cause);
  fputc('>', out);
  put_escaped(out, text, false);
  fprintf(out, "</%s>\n", element);
}

void put_testcase_start(FILE* out, const char* name, double seconds) {
  fputs("    <testcase", out);
  put_attribute(out, "name", name);
  put_attribute(out, "classname", "module_test");
  fprintf(out, " time=\"%.3f\"", seconds);
}

// The runner's own test case: its failure before the first script, and the
// outputs that could not be written after the run had ended, in that order.
void put_runner_case(FILE* out, const run_report& report) {
  bool failed_outside = report.ending() == RUN_FAILED && report.failed_script() == report.script_count();
  std::string text = failed_outside ? report.failure().text : "";
  for (const char* p = report.output_failures(); *p;) {
    const char* end = strchr(p, '\n');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (!text.empty()) text += '\n';
    text += "module_test: error: ";
    text.append(p, n);
    p += n + (end ? 1 : 0);
  }
  put_testcase_start(out, "module_test", 0);
  fputs(">\n", out);
  put_failure(out, "error", failed_outside ? report.failure().cause : report.first_output_cause(), text.c_str());
  fputs("    </testcase>\n", out);
}

}  // namespace

// testsuites takes only name, time and the counts of tests, failures and
// errors, and a test case only name, classname and time, as the strictest
// common consumers demand.
void write_junit_report(const run_report& report, FILE* out) {
  uint32_t count = report.script_count();
  bool failed_before = report.ending() == RUN_FAILED && report.failed_script() == count;
  uint32_t failures = 0, skipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (report.outcome(i) == SCRIPT_FAILED) ++failures;
    if (report.outcome(i) == SCRIPT_NOT_RUN) ++skipped;
  }
  uint32_t errors = report.runner_failed() ? 1 : 0;
  uint32_t tests = count + errors;
  char counts[160];
  snprintf(counts, sizeof counts, " tests=\"%u\" failures=\"%u\" errors=\"%u\"", tests, failures, errors);
  char time[40];
  snprintf(time, sizeof time, " time=\"%.3f\"", report.run_seconds());

  fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
  fprintf(out, "<testsuites name=\"module_test\"%s%s>\n", counts, time);
  fprintf(out, "  <testsuite name=\"module_test\"%s skipped=\"%u\"%s>\n", counts, skipped, time);
  // Before the first script the runner's case comes first, as it happened.
  if (failed_before) put_runner_case(out, report);
  char reason[4200];
  report.not_run_reason(reason, sizeof reason);
  for (uint32_t i = 0; i < count; ++i) {
    put_testcase_start(out, report.script_path(i), report.seconds(i));
    switch (report.outcome(i)) {
      case SCRIPT_FAILED:
        fputs(">\n", out);
        put_failure(out, "failure", report.failure().cause, report.failure().text);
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
  if (!failed_before && report.runner_failed()) put_runner_case(out, report);
  fputs("  </testsuite>\n</testsuites>\n", out);
}

junit_output::~junit_output() {
  if (file_) fclose(file_);
}

bool junit_output::open() {
  if (!path_ || file_) return true;
  file_ = fopen(path_, "w");
  return file_ != nullptr;
}

// The result document and the trace page are done: the report shows how
// they fared; its own failure reaches the summary and the status only.
void junit_output::run_ended(run_ending, int) {
  if (!file_) return;
  errno = 0;
  write_junit_report(report_, file_);
  int error = ferror(file_) != 0 ? (errno != 0 ? errno : EIO) : 0;
  FILE* file = file_;
  file_ = nullptr;
  close_output(file, error, "JUnit write failed", "JUnit report", path_);
}
