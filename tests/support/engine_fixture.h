// A real engine for unit tests: scripts and the result document live in a
// fresh folder, and "probe" objects record the "exe" steps they get. A test
// error or an assertion ends the process, so tests of those paths run the
// engine inside EXPECT_EXIT and read the document afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/object.h"
#include "reports/diagnostic_output.h"
#include "tests/support/file_text.h"

// Records each "exe" step as its "id"; for every child <next obj="x"/> it
// asks the engine for the next check of x and adds the "id" of the check it
// got, or "-". The children are read before the first question, since the
// engine may move the script text while it reads on.
class probe : public test_object {
 public:
  explicit probe(const char* name = "probe") : test_object(name) {}
  void exe(uint16_t step) override {
    const xml_io& doc = *current_engine->script_doc();
    std::string entry = text_of(doc.attribute(step, "id"));
    std::vector<std::string> asks;
    for (uint16_t c = doc.child_element(step, "next"); c != XML_NONE; c = doc.next_sibling(XML_ELEMENT, step, c)) {
      asks.push_back(text_of(doc.attribute(c, "obj")));
    }
    for (const std::string& name : asks) {
      uint16_t check = current_engine->next_check(name.c_str());
      entry += check == XML_NONE ? " -" : " " + text_of(current_engine->script_doc()->attribute(check, "id"));
    }
    seen.push_back(entry);
  }
  static std::string text_of(const char* text) { return text ? text : ""; }

  std::vector<std::string> seen;
};

class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "engine_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
    result_path = dir + "/result.xml";
  }
  void TearDown() override {
    probes.clear();
    delete engine;
    expect_well_formed();
    std::filesystem::remove_all(dir);
  }

  // Every finished result document a test leaves behind must be well-formed
  // XML, whatever else the test looked at.
  void expect_well_formed() const {
#ifdef XMLLINT
    std::string r = result();
    const std::string closing = "</objects>\n</test>\n";
    if (r.size() < closing.size() || r.compare(r.size() - closing.size(), closing.size(), closing) != 0) return;
    std::string command = std::string(XMLLINT) + " --noout '" + result_path + "'";
    EXPECT_EQ(system(command.c_str()), 0) << "the result document is not well-formed:\n" << r;
#endif
  }

  // Writes a script file into the folder and returns its path.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

  // The engine tells its diagnostics on standard error, as the runner's does.
  void start(uint32_t size = SCRIPT_BUFFER_SIZE) {
    buffer.assign(size, 0);
    engine = new test_engine(buffer.data(), size);
    engine->add_listener(&diagnostics);
    engine->open(result_path.c_str());
  }
  probe& add_probe(const char* name = "probe") {
    probes.push_back(std::make_unique<probe>(name));
    return *probes.back();
  }
  // Queues the paths (kept alive here), runs them and closes the document.
  void run(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) engine->add_script(queued.emplace_back(p).c_str());
    engine->run();
    engine->finish();
  }

  std::string result() const { return file_text(result_path); }
  // The steps section of the document without its surrounding tags.
  std::string steps_section() const { return steps_section_of(result()); }

  std::string dir;
  std::string result_path;
  std::vector<char> buffer;
  test_engine* engine = nullptr;
  diagnostic_output diagnostics;
  std::vector<std::unique_ptr<probe>> probes;
  std::deque<std::string> queued;
};

constexpr char DOCUMENT_OPENING[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"test.xsl\"?>\n"
    "<test build=\"123018\">\n"
    "<steps>\n";
constexpr char DOCUMENT_CLOSING[] = "</objects>\n</test>\n";
