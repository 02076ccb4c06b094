// The runner's entry point: banner, options, the engine, the run, the end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "engine/engine_api.h"
#include "engine/html_trace.h"
#include "engine/run_report.h"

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

// The command line is read once, before anything is created. Outputs are
// finished in the order each can still tell the failures of those before
// it: the result document, the trace page (from the document), the JUnit
// report and the summary (from the run report, when the process ends).
int main(int argc, char** argv) {
  open_standard_descriptors();
  catch_stop_signals();
  fputs("Module Test\n", stdout);
  command_line line = read_command_line(argc, argv);
  check_command_line(line, argc, argv);
  if (line.debug) wait_for_debugger();

  run_report report(argv + line.first_script, line.script_count, line.junit_path);
  if (!report.open_junit()) {
    tell_output_failure("JUnit write failed", "JUnit report", line.junit_path, errno);
    end_process(1);
  }
  char* buffer = static_cast<char*>(malloc(SCRIPT_BUFFER_SIZE));
  if (!buffer) {
    fputs("Error: out of memory\n", stdout);
    end_process(1);
  }
  test_engine* engine = new test_engine(buffer, SCRIPT_BUFFER_SIZE, line.result_path);
  if (line.html_path) {
    html_trace* page = new html_trace;
    if (!page->open(line.html_path)) {
      diagnostic_note("cannot write the trace page %s: %s", line.html_path, strerror(errno));
      engine->error("file open failed");
    }
    engine->add_sink(page);
  }

  for (int i = line.first_script; i < line.first_script + line.script_count; ++i) engine->add_script(argv[i]);

  engine->run();
  engine->finish();
  end_process(0);
}
