// What a person reads on standard error as the run goes: the compiler-style
// diagnostic of a failure or warning ("PATH:LINE:COL: error: CAUSE", the
// chain of including scripts and notes, as the engine made it), and a line
// for each output that could not be written.
#pragma once
#include <cstdio>
#include <string>

#include "reports/run_listener.h"

// Writes text and a line feed; colour marks the severity word of its first
// line ("error:" red and bold, "warning:" yellow and bold).
void print_diagnostic(FILE* out, const std::string& text, bool colour);

class diagnostic_output final : public run_listener {
 public:
  explicit diagnostic_output(FILE* out = stderr) : out_(out) {}
  void error(const run_failure& failure) override;
  void warning(const run_failure& warning) override;
  // "result write failed: PATH: REASON" for the result document, else
  // "module_test: cannot write the WHAT PATH: REASON".
  void output_failed(const output_failure& failure) override;

 private:
  FILE* out_;
};
