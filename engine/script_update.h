// What a run with -update takes from the code under test: each "chk" step
// whose call came with other arguments or data is noted with the call that
// came, and when the run ends each script that had such steps is written
// again beside itself as SCRIPT.new, exactly those steps' elements replaced
// and every other byte copied. The script itself is never written. main
// makes one for the engine, which tells it of every updated step; it lives
// as long as the process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// A step taken with the call that came.
struct updated_step {
  std::string script;  // the file, as the run opened it
  uint32_t offset = 0;  // of its '<' in the file
  uint32_t line = 0;
  uint32_t column = 0;
  std::string expected;  // the step as the echo writes it
  std::string actual;    // its new element
};

class script_update {
 public:
  // out: where the updated steps and the files written are told. outputs:
  // the run's own files (result document, reports), which a SCRIPT.new must
  // never overwrite.
  script_update(FILE* out, std::vector<std::string> outputs) : out_(out), outputs_(std::move(outputs)) {}

  enum class verdict : uint8_t {
    TAKEN,     // a step not updated before: noted and told, with notes (lines, each ending in a line feed)
    AGAIN,     // the step was updated before to this same call (a script included twice)
    CONFLICT,  // the step was updated before to another call: no expectation fits both
  };
  verdict take(const updated_step& step, const std::string& notes);
  // The step of script at offset that was updated, or null.
  const updated_step* find(const std::string& script, uint32_t offset) const;
  // Whether a step of script was updated (so that a passed check elsewhere
  // costs one comparison).
  bool touches(const char* script) const;

  bool empty() const { return steps_.empty(); }
  size_t count() const { return steps_.size(); }
  const updated_step& first() const { return steps_.front(); }

  // Writes SCRIPT.new for every script with updated steps, once, and tells
  // each file written (or why not), or that no step was updated. stopped:
  // the headline of the failure that stopped the run, "" when it went to
  // its end. False when a file could not be written.
  bool write_files(const std::string& stopped);

 private:
  FILE* out_;
  std::vector<std::string> outputs_;
  std::vector<updated_step> steps_;  // in the order taken
  bool written_ = false;
};

// The offset just past the end of the element whose '<' is text[at] (its
// end tag, or the "/>" of an empty one), skipping comments, CDATA sections,
// processing instructions and quoted attribute values; 0 when text holds no
// whole element there.
size_t element_end(const std::string& text, size_t at);

// original with each step's element replaced by its new element (steps of
// that one file, in any order). Empty, with why in *refusal, when a step's
// offset does not begin a whole "chk" element of original.
std::string updated_text(const std::string& original, std::vector<const updated_step*> steps, std::string* refusal);
