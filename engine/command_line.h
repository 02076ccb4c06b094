// The runner's command line, read once: which argument is an option, a path,
// a queued script or something the runner does not know, what each option
// asks for, the usage text, and the checks made before anything runs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

// What one argument is to the runner.
enum argument_kind : uint8_t {
  ARGUMENT_PROGRAM,         // argument 0
  ARGUMENT_OPTION,          // "-in", "-out", "-junit", "-html", "-coverage", "-debug", "-update"; "-check" first
  ARGUMENT_VALUE,           // the path after "-out", "-junit", "-html" or "-coverage", whatever it begins with
  ARGUMENT_SCRIPT,          // in the first "-in" group: queued
  ARGUMENT_IGNORED_SCRIPT,  // in a later "-in" group: not queued
  ARGUMENT_STRAY,           // a word outside every "-in" group: not queued
  ARGUMENT_HELP,            // "-h", "--help"
  ARGUMENT_UNKNOWN,         // begins with '-' and is none of the above
};

struct command_line {
  std::vector<argument_kind> kinds;  // one per argument
  const char* result_path = "out.xml";
  const char* junit_path = nullptr;  // null without "-junit"
  bool junit_without_path = false;   // "-junit" is the last argument
  const char* html_path = nullptr;   // null without "-html"; the last one wins
  bool html_without_path = false;    // "-html" is the last argument
  const char* coverage_path = nullptr;  // null without "-coverage"; the last one wins
  bool coverage_without_path = false;   // "-coverage" is the last argument
  bool out_without_path = false;     // "-out" is the last argument (ignored)
  bool debug = false;                // "-debug" anywhere, also as the path of an option before it
  bool update = false;               // "-update" anywhere, also as the path of an option before it
  bool check = false;                // "-check" first: every argument after it is a script to check
  int first_script = 0;              // the first "-in" group: arguments [first_script, +script_count)
  int script_count = 0;

  bool wants_help() const;
  bool has_unknown() const;
};

// Reads the line; argv as main gets it.
command_line read_command_line(int argc, char** argv);

void print_usage(FILE* stream);

// Whether two paths name one file however they are spelled: the same device
// and inode when both exist, else the same path once folders and symbolic
// links are resolved (the existing part of a path, and a link's target that
// does not exist yet, which writing would create).
bool is_same_file(const char* a, const char* b);

// "-h" prints the usage on standard output and ends with status 0. An
// unknown option, "-junit" or "-html" without a path, or a JUnit report or
// trace page path that names the result, a script or the other report, is
// reported on standard error with the usage and ends with status 2 before
// anything runs. Words the run will not queue are reported as warnings; the
// run goes on. A result path that names a script ends with status 1 and
// "Error: result file is a script" (opening the result would empty it).
// With "-check" only a missing list of scripts is told (usage, status 2).
void check_command_line(const command_line& line, int argc, char** argv);
