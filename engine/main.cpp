// The runner's entry point: banner, options, the engine, the run, the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/engine.h"
#include "engine/html_trace.h"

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

  const char* result_path = "out.xml";
  for (int i = 0; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-out") == 0) result_path = argv[i + 1];
  }
  const char* page_path = nullptr;
  for (int i = 0; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-html") == 0) page_path = argv[i + 1];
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
  if (page_path) {
    html_trace* page = new html_trace;
    if (!page->open(page_path)) engine->error("file open failed");
    engine->add_sink(page);
  }

  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-in") != 0) continue;
    for (int j = i + 1; j < argc && argv[j][0] != '-'; ++j) engine->add_script(argv[j]);
    break;
  }

  engine->run();
  engine->finish();
  end_process(0);
}
