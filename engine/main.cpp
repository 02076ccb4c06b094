// The runner's entry point: banner, options, the engine, the run, the end.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/command_line.h"
#include "engine/engine.h"
#include "engine/run_report.h"
#include "engine/html_trace.h"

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

// The folder of path, resolved, and its last component: the file path
// names once it is created.
bool resolve_spelling(const char* path, std::string* resolved) {
  std::string folder_text(path), name_text(path);
  char resolved_folder[PATH_MAX];
  if (!realpath(dirname(&folder_text[0]), resolved_folder)) return false;
  *resolved = std::string(resolved_folder) + "/" + basename(&name_text[0]);
  return true;
}

// Whether the two paths name one file however they are spelled: the same
// device and inode (links, "./", symlinks); when neither file exists yet,
// the same name in the same resolved folder.
bool is_same_file(const char* a, const char* b) {
  struct stat sa, sb;
  bool has_a = stat(a, &sa) == 0;
  bool has_b = stat(b, &sb) == 0;
  if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (has_a || has_b) return false;
  std::string ra, rb;
  return resolve_spelling(a, &ra) && resolve_spelling(b, &rb) && ra == rb;
}

}  // namespace

// Each option is looked for in a pass of its own over all arguments, so
// their order on the line does not matter.
int main(int argc, char** argv) {
  open_standard_descriptors();
  catch_stop_signals();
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

  int first_script = argc;
  int end_of_scripts = argc;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-in") != 0) continue;
    first_script = i + 1;
    end_of_scripts = first_script;
    while (end_of_scripts < argc && argv[end_of_scripts][0] != '-') ++end_of_scripts;
    break;
  }
  // Opening the result file truncates it, and that happens before any
  // script is read.
  for (int j = first_script; j < end_of_scripts; ++j) {
    if (!is_same_file(result_path, argv[j])) continue;
    fprintf(stderr, "result file %s is the script %s\n", result_path, argv[j]);
    fputs("Error: result file is a script\n", stdout);
    end_process(1);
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

  for (int j = first_script; j < end_of_scripts; ++j) engine->add_script(argv[j]);

  engine->run();
  engine->finish();
  end_process(0);
}
