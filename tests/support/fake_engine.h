// A stand-in for the engine in unit tests of the doubles: steps come from a
// script text given to the constructor, next_check walks them as the engine
// does, debug entries are collected, and a test error throws engine_error
// instead of ending the process. finish writes the debug entries to stderr,
// so a death test that ends in an assertion can match them.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/xml_io.h"
#include "engine/engine_api.h"
#include "host/trace.h"

struct engine_error {
  std::string cause;
};

class fake_engine : public test {
 public:
  // script: a "test" element holding "steps". Installs itself as current_engine.
  explicit fake_engine(const char* script) : text_(script), doc_(&text_[0]) {
    // The assertion text is matched by scripts byte for byte.
    if (xml_is_full(doc_.parse())) ASSERT("XML read max index.");
    steps_ = doc_.child_element(doc_.child_element(XML_NONE, "test"), "steps");
    current_engine = this;
  }
  ~fake_engine() { current_engine = nullptr; }

  // The step loop's move to the next step, for tests that hand exe steps on.
  uint16_t advance() {
    step_ = step_ == XML_NONE ? doc_.first_child(XML_ELEMENT, steps_) : doc_.next_sibling(XML_ELEMENT, steps_, step_);
    return step_;
  }

  void run() override {}
  void add_script(const char*) override {}
  void finish() override {
    for (const std::string& entry : debug) fprintf(stderr, "dbg: %s\n", entry.c_str());
  }
  uint16_t next_check(const char* name) override {
    if (advance() == XML_NONE || strcmp(doc_.node_text(step_), "chk") != 0) return XML_NONE;
    const char* obj = doc_.attribute(step_, "obj");
    return obj && strcmp(obj, name) == 0 ? step_ : XML_NONE;
  }
  void hold() override {}
  xml_io* script_doc() override { return &doc_; }
  [[noreturn]] void error(const char* cause) override { throw engine_error{cause}; }
  void add_object(const char*) override {}
  void debug_write(const char* text, uint32_t length) override { debug.emplace_back(text, length); }

  std::vector<std::string> debug;

 private:
  std::string text_;
  xml_io doc_;
  uint16_t steps_ = XML_NONE;
  uint16_t step_ = XML_NONE;
};
