// The runner's entry point: banner, options, the engine, the run, the end.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "engine/run_report.h"

namespace {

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
  while (!is_debugger_attached()) nanosleep(&pause, nullptr);
}

}  // namespace

// Each option is looked for in a pass of its own over all arguments, so
// their order on the line does not matter.
int main(int argc, char** argv) {
  fputs("Module Test\n", stdout);
  command_line line = read_command_line(argc, argv);
  check_command_line(line, argc, argv);
  run_report report(argv + line.first_script, line.script_count, line.junit_path);
  if (!report.open_junit()) {
    fprintf(stderr, "module_test: cannot write the JUnit report %s: %s\n", line.junit_path, strerror(errno));
    end_process(1);
  }

  const char* result_path = "out.xml";
  for (int i = 0; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-out") == 0) result_path = argv[i + 1];
  }
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-debug") == 0) {
      wait_for_debugger();
      break;
    }
  }

  char* buffer = static_cast<char*>(malloc(SCRIPT_BUFFER_SIZE));
  if (!buffer) {
    fputs("Error: out of memory\n", stdout);
    end_process(1);
  }
  test_engine* engine = new test_engine(buffer, SCRIPT_BUFFER_SIZE, result_path);

  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-in") != 0) continue;
    for (int j = i + 1; j < argc && argv[j][0] != '-'; ++j) engine->add_script(argv[j]);
    break;
  }

  engine->run();
  engine->finish();
  end_process(0);
}
