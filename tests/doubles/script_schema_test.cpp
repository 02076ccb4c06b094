// The schema written at build time against the tables it is written from:
// every event and call of every kind, with all its attributes and children,
// and every step data element, is accepted; one name changed is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doubles/vocabulary.h"
#include "engine/step_data.h"

namespace {

namespace v = vocabulary;

// One element of tag with every attribute named and every child element.
template <class names>
std::string element(const char* tag, const names& attributes, v::names children) {
  std::string text = std::string("<") + tag;
  for (const char* a : attributes) {
    if (a) text += std::string(" ") + a + "=\"1\"";
  }
  text += ">";
  for (const char* c : children) text += std::string("<") + c + " type=\"hex\">00</" + c + ">";
  return text + "</" + tag + ">";
}

class ScriptSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "script_schema_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Whether xmllint takes steps, the content of "steps", by the schema.
  bool accepts(const std::string& steps) {
    std::string path = dir + "/script.xml";
    std::ofstream(path) << "<test><steps>" << steps << "</steps></test>\n";
    std::string command = std::string(XMLLINT) + " --noout --schema '" + SCHEMA + "' '" + path + "' 2>/dev/null";
    return system(command.c_str()) == 0;
  }

  std::string dir;
};

TEST_F(ScriptSchema, TakesEveryWordOfTheVocabulary) {
  std::string steps;
  for (const v::double_kind& kind : v::KINDS) {
    for (const v::event_word& e : kind.events) {
      steps += "<exe obj=\"x\">" + element(e.tag, e.attributes, e.children) + "</exe>\n";
    }
    for (const v::call_word& c : kind.calls) {
      steps += "<chk obj=\"x\">" + element(c.tag, c.args, c.children) + "</chk>\n";
    }
  }
  steps += "<inc file=\"x.xml\"/>\n";
  EXPECT_TRUE(accepts(steps)) << steps;
}

TEST_F(ScriptSchema, TakesEveryStepDataElement) {
  std::string data;
  for (const step_data_word& w : STEP_DATA_WORDS) {
    std::string open = element(w.name, w.attributes, {});
    // With all its attributes, and text and a nested element where it reads content.
    open.insert(open.size() - (strlen(w.name) + 3), w.reads_content ? "61<lf/>" : "");
    data += open;
  }
  std::string attributes;
  for (const char* a : STEP_DATA_ATTRIBUTES) {
    attributes += std::string(" ") + a + "=\"" + (strcmp(a, "type") == 0 ? "hex" : "1") + "\"";
  }
  std::string steps = "<chk obj=\"x\"><Send><data" + attributes + ">00" + data + "</data></Send></chk>";
  EXPECT_TRUE(accepts(steps)) << steps;
}

// Each row one name away from a word the schema takes.
TEST_F(ScriptSchema, RefusesWhatNoTableHas) {
  const char* rows[] = {
      "<exc obj=\"x\"/>",                                               // a step
      "<exe obj=\"x\"><Conect/></exe>",                                 // an event
      "<exe obj=\"x\"><CreateSocket/></exe>",                           // a call given as an event
      "<chk obj=\"x\"><Shutdwn/></chk>",                                // a call
      "<exe obj=\"x\" note=\"y\"/>",                                    // a step's attribute
      "<exe obj=\"x\"><Connect port=\"9\"/></exe>",                     // an event's attribute
      "<chk obj=\"x\"><Recv length=\"2\"/></chk>",                      // a call's attribute
      "<chk obj=\"x\"><Send><date/></Send></chk>",                      // a child element
      "<chk obj=\"x\"><Send><data type=\"hex\"><sha2/></data></Send></chk>",  // a step data element
      "<chk obj=\"x\"><Send><data kind=\"hex\"/></Send></chk>",         // a data attribute
      "<chk obj=\"x\"/>",                                               // a check without its call
      "<exe/>",                                                         // an exe without obj
      "<inc/>",                                                         // an include without file
  };
  for (const char* row : rows) EXPECT_FALSE(accepts(row)) << row;
}

}  // namespace
