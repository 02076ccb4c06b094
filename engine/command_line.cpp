/*
 * Sorts the arguments into kinds, collects the paths and switches they set, and stops the program
 * when the line cannot be run. read_command_line only records what it finds and prints nothing;
 * check_command_line then reports problems and either returns or ends the process. The second must
 * get the same argc and argv as the first, because the command_line holds indices and pointers
 * into argv. It must also run before the result file is opened, since it compares the paths to
 * keep a script from being overwritten.
 */
#include "engine/command_line.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/process.h"
#include "reports/terminal_text.h"

namespace {

// "-check" is left out because it counts only as the first argument: in "-in a -check" it ends up
// as ARGUMENT_UNKNOWN.
constexpr const char* OPTIONS[] = {"-in", "-out", "-junit", "-html", "-coverage", "-debug", "-update"};

bool is_option(const char* argument) {
  for (const char* option : OPTIONS) {
    if (strcmp(argument, option) == 0) return true;
  }
  return false;
}

// "-in" is absent since it starts a group of any length, not a single value.
bool takes_value(const char* argument) {
  return strcmp(argument, "-out") == 0 || strcmp(argument, "-junit") == 0 || strcmp(argument, "-html") == 0 ||
         strcmp(argument, "-coverage") == 0;
}

// "--in" for "-in": the common slip of a second dash.
const char* suggestion(const char* argument) {
  // argument[1] is read only once argument[0] is known to be '-', so an empty argument is not read
  // past its end.
  if (argument[0] != '-' || argument[1] != '-') return nullptr;
  for (const char* option : OPTIONS) {
    // Skipping one dash turns "--out" into "-out", which matches; "---out" becomes "--out" and
    // gets no suggestion.
    if (strcmp(argument + 1, option) == 0) return option;
  }
  return nullptr;
}

// Gives "a" for "a/b", "." for "b" and "/" for "/b". The result is never empty, and "." and "/"
// give themselves back, which resolved_path relies on to stop.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file path names once it is written: realpath when it exists; the
// target of a link that points nowhere yet; else the folder resolved (as far
// as it exists) and the last component. links: the links followed so far.
std::string resolved_path(const std::string& path, int links = 0) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  if (links > 40 || path.empty()) return path;  // a loop of links, where the kernel gives up too
  char target[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it. It returns -1 for a path
  // that is no link, which then goes on to the folder step.
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = 0;
    // A relative target counts from the folder of the link: "out/r.xml" pointing to "../a.xml"
    // becomes "out/../a.xml". Only this call raises links, as only links can lead round in a
    // circle.
    return resolved_path(target[0] == '/' ? std::string(target) : folder_of(path) + "/" + target, links + 1);
  }
  std::string folder = folder_of(path);
  if (folder == path) return path;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // With "/w" as the current folder and no "new" in it, "new/out.xml" resolves "new" first, which
  // resolves "." to "/w". The names are then put back on the way out, giving "/w/new" and
  // "/w/new/out.xml".
  std::string base = resolved_path(folder, links);
  // Past the part that exists, "." and ".." are taken as written.
  if (name.empty() || name == ".") return base;
  if (name == "..") return folder_of(base);
  // A base of "/" already ends in a slash; adding another would give "//name", which would not
  // compare equal to "/name".
  return base.back() == '/' ? base + name : base + "/" + name;
}

// A report (the JUnit file, the trace page) must not overwrite the result
// document or a script. True when it would.
bool overwrites(const char* what, const char* path, const command_line& line, char** argv) {
  // result_path has a default, so "-junit out.xml" is refused even when no "-out" was given.
  if (is_same_file(path, line.result_path)) {
    fprintf(stderr, "module_test: the %s '%s' is also the result document\n", what, terminal_text(path).c_str());
    return true;
  }
  for (int i = line.first_script; i < line.first_script + line.script_count; ++i) {
    if (!is_same_file(path, argv[i])) continue;
    fprintf(stderr, "module_test: the %s '%s' would overwrite the script '%s'\n", what, terminal_text(path).c_str(),
            terminal_text(argv[i]).c_str());
    return true;
  }
  return false;
}

// Callers rely on this not returning: they have no return of their own after it.
[[noreturn]] void misuse() {
  fputc('\n', stderr);
  print_usage(stderr);
  end_process(2);
}

}  // namespace

bool is_same_file(const char* a, const char* b) {
  struct stat sa, sb;
  // stat follows links, so a symbolic link matches its target, and two hard links to one file
  // match as well. If either path cannot be read this way, both are compared by resolved name.
  if (stat(a, &sa) == 0 && stat(b, &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return resolved_path(a) == resolved_path(b);
}

// Goes by kind, not by text: in "-out -h" the "-h" is a path and asks for no help.
bool command_line::wants_help() const {
  for (argument_kind kind : kinds) {
    if (kind == ARGUMENT_HELP) return true;
  }
  return false;
}

bool command_line::has_unknown() const {
  for (argument_kind kind : kinds) {
    if (kind == ARGUMENT_UNKNOWN) return true;
  }
  return false;
}

// As if each option were looked for in a pass of its own: every "-out" with
// an argument after it names the result (the last one wins), only the first
// "-in" group is queued, and an option name is an option even where it also
// is the path of the one before ("-out -debug" writes "-debug" and waits).
command_line read_command_line(int argc, char** argv) {
  command_line line;
  // Stray is the starting kind; whatever the passes below do not recognise keeps it.
  line.kinds.assign(argc > 0 ? argc : 0, ARGUMENT_STRAY);
  if (argc > 0) line.kinds[0] = ARGUMENT_PROGRAM;

  // A mode of its own, that takes nothing but scripts.
  if (argc >= 2 && strcmp(argv[1], "-check") == 0) {
    line.check = true;
    line.kinds[1] = ARGUMENT_OPTION;
    for (int i = 2; i < argc; ++i) line.kinds[i] = ARGUMENT_SCRIPT;
    line.first_script = 2;
    // Zero when "-check" stands alone, which check_command_line reports.
    line.script_count = argc - 2;
    return line;
  }

  // The groups are found in a pass of their own, because the second pass needs the first group's
  // range to tell scripts from strays.
  std::vector<bool> in_later_group(line.kinds.size(), false);
  bool first_group_seen = false;
  for (int i = 0; i < argc; ++i) {
    // An "-in" that is also the path of the option before it still opens a group: "-out -in a.xml"
    // names the result "-in" and queues a.xml.
    if (strcmp(argv[i], "-in") != 0) continue;
    int j = i + 1;
    while (j < argc && argv[j][0] != '-') ++j;
    // A flag is needed because the first group may be empty: in "-in -debug -in a" it holds no
    // script, and "a" still belongs to a later group.
    if (!first_group_seen) {
      line.first_script = i + 1;
      // For "prog -in a b -out r", i is 1 and j stops at 4, so first_script is 2 and script_count
      // is 2.
      line.script_count = j - (i + 1);
      first_group_seen = true;
    } else {
      for (int k = i + 1; k < j; ++k) in_later_group[k] = true;
    }
  }

  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    bool is_value = i >= 2 && takes_value(argv[i - 1]);
    argument_kind& kind = line.kinds[i];
    // The order of these tests decides the kind. An option name wins over being a value, and a
    // value wins over help and unknown, so "-junit -x" takes "-x" as a path.
    if (is_option(argument)) {
      kind = ARGUMENT_OPTION;
      if (strcmp(argument, "-debug") == 0) line.debug = true;
      if (strcmp(argument, "-update") == 0) line.update = true;
    } else if (is_value) {
      kind = ARGUMENT_VALUE;
    } else if (i >= line.first_script && i < line.first_script + line.script_count) {
      kind = ARGUMENT_SCRIPT;
    } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
      kind = ARGUMENT_HELP;
    } else if (argument[0] == '-') {
      kind = ARGUMENT_UNKNOWN;
    } else if (in_later_group[i]) {
      kind = ARGUMENT_IGNORED_SCRIPT;
    }
    // Kept apart from the chain above so that an option name can also serve as a path: "-out
    // -junit r" sets the result to "-junit" and the JUnit path to "r". Each assignment replaces an
    // earlier one.
    if (is_value && strcmp(argv[i - 1], "-out") == 0) line.result_path = argument;
    if (is_value && strcmp(argv[i - 1], "-junit") == 0) line.junit_path = argument;
    if (is_value && strcmp(argv[i - 1], "-html") == 0) line.html_path = argument;
    if (is_value && strcmp(argv[i - 1], "-coverage") == 0) line.coverage_path = argument;
  }
  // Looks only at the last argument, so the flag is set even if an earlier "-junit" did name a
  // path.
  if (argc >= 2 && strcmp(argv[argc - 1], "-junit") == 0) line.junit_without_path = true;
  if (argc >= 2 && strcmp(argv[argc - 1], "-html") == 0) line.html_without_path = true;
  if (argc >= 2 && strcmp(argv[argc - 1], "-coverage") == 0) line.coverage_without_path = true;
  if (argc >= 2 && strcmp(argv[argc - 1], "-out") == 0) line.out_without_path = true;
  return line;
}

void print_usage(FILE* stream) {
  fputs(
      "usage: module_test -in SCRIPT... [-out RESULT] [-junit REPORT] [-html PAGE] [-coverage FILE] [-update] [-debug]\n"
      "       module_test -check SCRIPT...\n"
      "\n"
      "  -in SCRIPT...   scripts to run, in order, up to the next argument that\n"
      "                  begins with '-'; only the first -in group is run\n"
      "  -out RESULT     the result document (default out.xml); the last one wins\n"
      "  -junit REPORT   also write a JUnit XML report: one test case per script\n"
      "  -html PAGE      also write the trace page of the run; the last one wins\n"
      "  -coverage FILE  add the events and calls of the doubles this run exercised\n"
      "                  to FILE (created when missing); the last one wins\n"
      "  -update         where a check fails only in the call's arguments or data,\n"
      "                  take the call that came and go on; write SCRIPT.new with\n"
      "                  those steps replaced (the run still fails)\n"
      "  -debug          wait until a debugger is attached before anything else\n"
      "  -check SCRIPT...\n"
      "                  only read the scripts and those they include, and report\n"
      "                  what a run would fail on or ignore; 1 after an error\n"
      "  -h, --help      show this text\n"
      "\n"
      "Exit status: 0 when every script ran to its end or stopped at an assertion\n"
      "it expected, 1 after a test error, 2 for a command line it does not take.\n",
      stream);
}

void check_command_line(const command_line& line, int argc, char** argv) {
  if (line.check) {
    if (line.script_count > 0) return;
    fputs("module_test: '-check' needs the scripts to check after it\n", stderr);
    misuse();
  }
  // Help comes before the error checks, so "-h" together with an unknown option still prints the
  // usage and ends with status 0.
  if (line.wants_help()) {
    print_usage(stdout);
    end_process(0);
  }
  // Errors are gathered rather than ending at the first, so one run reports them together before
  // misuse() prints the usage.
  bool wrong = false;
  for (int i = 1; i < argc; ++i) {
    if (line.kinds[i] != ARGUMENT_UNKNOWN) continue;
    const char* better = suggestion(argv[i]);
    if (better) {
      fprintf(stderr, "module_test: unknown option '%s' (did you mean '%s'?)\n", terminal_text(argv[i]).c_str(),
              better);
    } else {
      fprintf(stderr, "module_test: unknown option '%s'\n", terminal_text(argv[i]).c_str());
    }
    wrong = true;
  }
  if (line.junit_without_path) {
    fputs("module_test: '-junit' needs the path of the report after it\n", stderr);
    wrong = true;
  }
  if (line.html_without_path) {
    fputs("module_test: '-html' needs the path of the page after it\n", stderr);
    wrong = true;
  }
  if (line.coverage_without_path) {
    fputs("module_test: '-coverage' needs the path of the file after it\n", stderr);
    wrong = true;
  }
  if (line.junit_path && overwrites("JUnit report", line.junit_path, line, argv)) wrong = true;
  if (line.html_path && overwrites("trace page", line.html_path, line, argv)) wrong = true;
  if (line.coverage_path && overwrites("interface coverage", line.coverage_path, line, argv)) wrong = true;
  // Either path may be null when its option was not given, hence the test of other before the
  // comparison.
  for (const char* other : {line.junit_path, line.html_path}) {
    if (line.coverage_path && other && is_same_file(line.coverage_path, other)) {
      fprintf(stderr, "module_test: the interface coverage '%s' is also another report\n",
              terminal_text(line.coverage_path).c_str());
      wrong = true;
    }
  }
  if (line.junit_path && line.html_path && is_same_file(line.junit_path, line.html_path)) {
    fprintf(stderr, "module_test: the JUnit report and the trace page are both '%s'\n",
            terminal_text(line.html_path).c_str());
    wrong = true;
  }
  if (wrong) misuse();

  // Reached only when nothing above was wrong; these arguments are skipped by the run, so they get
  // a warning and do not change the exit status.
  for (int i = 1; i < argc; ++i) {
    if (line.kinds[i] == ARGUMENT_IGNORED_SCRIPT) {
      fprintf(stderr, "module_test: warning: '%s' is not run: only the first -in group is queued\n",
              terminal_text(argv[i]).c_str());
    } else if (line.kinds[i] == ARGUMENT_STRAY) {
      fprintf(stderr, "module_test: warning: '%s' is not run: scripts follow -in directly\n",
              terminal_text(argv[i]).c_str());
    }
  }
  if (line.out_without_path) fputs("module_test: warning: '-out' at the end names no file and is ignored\n", stderr);

  // Opening the result file empties it, and that happens before any script
  // is read.
  for (int i = line.first_script; i < line.first_script + line.script_count; ++i) {
    // The default result path is compared too, so "-in out.xml" without "-out" ends here with
    // status 1.
    if (!is_same_file(line.result_path, argv[i])) continue;
    fprintf(stderr, "result file %s is the script %s\n", terminal_text(line.result_path).c_str(),
            terminal_text(argv[i]).c_str());
    fputs("Error: result file is a script\n", stdout);
    end_process(1);
  }
}
