// The runner's entry point: banner, options, the engine, the run, the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "engine/engine_api.h"
#include "engine/process.h"
#include "engine/script_check.h"
#include "reports/diagnostic_output.h"
#include "reports/html_trace.h"
#include "reports/interface_coverage.h"
#include "reports/junit_report.h"
#include "reports/run_report.h"
#include "reports/summary.h"

namespace {

// A closed standard descriptor would be handed to the next file opened, and
// the banner and "Error: " lines would land in the result document.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}

bool is_debugger_attached() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  long tracer = 0;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      tracer = strtol(line + 10, nullptr, 10);
      break;
    }
  }
  fclose(status);
  return tracer != 0;
}

void wait_for_debugger() {
  const timespec pause = {0, 100 * 1000 * 1000};
  while (!is_debugger_attached()) {
    // No result file exists yet: the stop is told on standard output only.
    if (stop_signal_received()) {
      printf("Error: %s\n", STOP_CAUSE);
      end_process(1);
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

// The command line is read once, before anything is created. The outputs
// are the engine's listeners, the run report before the two written from
// it. They are finished in the order each can still tell the failures of
// those before it: the result document, the trace page (when the document
// is closed), the JUnit report and the summary (when the process ends).
int main(int argc, char** argv) {
  open_standard_descriptors();
  catch_stop_signals();
  command_line line = read_command_line(argc, argv);
  // A mode of its own: nothing runs, nothing is written but diagnostics.
  if (line.check) {
    check_command_line(line, argc, argv);
    end_process(check_scripts(argv + line.first_script, line.script_count, stderr));
  }
  fputs("Module Test\n", stdout);
  check_command_line(line, argc, argv);
  if (line.debug) wait_for_debugger();

  char* buffer = static_cast<char*>(malloc(SCRIPT_BUFFER_SIZE));
  if (!buffer) {
    fputs("Error: out of memory\n", stdout);
    end_process(1);
  }
  test_engine* engine = new test_engine(buffer, SCRIPT_BUFFER_SIZE);
  run_report* report = new run_report;
  diagnostic_output* diagnostics = new diagnostic_output;
  junit_output* junit = new junit_output(*report, line.junit_path);
  summary_output* summary = new summary_output(*report);
  for (run_listener* listener : std::initializer_list<run_listener*>{report, diagnostics, junit}) {
    engine->add_listener(listener);
  }
  if (line.update) {
    std::vector<std::string> outputs{line.result_path};
    for (const char* path : {line.junit_path, line.html_path, line.coverage_path}) {
      if (path != nullptr) outputs.emplace_back(path);
    }
    engine->set_update(new script_update(stderr, std::move(outputs)));
  }
  // Before the summary, which counts its failure.
  interface_coverage* coverage = nullptr;
  if (line.coverage_path) {
    coverage = new interface_coverage(vocabulary::KINDS, line.coverage_path);
    engine->add_listener(coverage);
  }
  engine->add_listener(summary);
  for (int i = line.first_script; i < line.first_script + line.script_count; ++i) engine->add_script(argv[i]);
  engine->start();

  // Before anything is written: an unwritable JUnit report or coverage file
  // leaves no document.
  auto refuse_output = [engine](const char* cause, const char* what, const char* path) {
    output_failure failure;
    failure.cause = cause;
    failure.what = what;
    failure.path = path;
    failure.error = errno;
    engine->output_failed(failure);
    end_process(1);
  };
  if (!junit->open()) refuse_output("JUnit write failed", "JUnit report", line.junit_path);
  if (coverage && !coverage->open()) refuse_output("coverage write failed", "interface coverage", line.coverage_path);
  engine->open(line.result_path);
  if (line.html_path) {
    html_trace* page = new html_trace;
    if (!page->open(line.html_path)) {
      diagnostic_note("cannot write the trace page %s: %s", line.html_path, strerror(errno));
      engine->error("file open failed");
    }
    engine->add_listener(page);
  }

  engine->run();
  engine->finish();
  end_process(0);
}
