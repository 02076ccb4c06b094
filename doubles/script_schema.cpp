// Writes module_test.xsd, the schema of the script language, from the same
// tables the run takes its words from: the step kinds, the doubles'
// vocabulary and the step data decoder's elements. Built and run at build
// time; the schema lies beside the runner.
//
//   script_schema OUTPUT
//
// XML Schema 1.0 cannot tie an event to the kind of the object "obj" names,
// so an "exe" step takes the event of any kind and a "chk" step the call of
// any kind, each with the attributes and children of every kind that has a
// word of that tag. The runner reads nothing of "test" but its "steps", so
// "test" takes any other element too.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "doubles/vocabulary.h"
#include "engine/step_data.h"

namespace {

namespace v = vocabulary;

// What one tag takes, merged over every kind that has it.
struct merged_word {
  std::set<std::string> attributes;
  std::set<std::string> children;
};

template <class range>
void add_all(std::set<std::string>& into, const range& names) {
  for (const char* n : names) {
    if (n) into.insert(n);
  }
}

void write_word(std::string& out, const std::string& tag, const merged_word& word) {
  out += "      <xs:element name=\"" + tag + "\">\n        <xs:complexType>\n";
  if (!word.children.empty()) {
    out += "          <xs:choice minOccurs=\"0\" maxOccurs=\"unbounded\">\n";
    for (const std::string& c : word.children) {
      out += "            <xs:element name=\"" + c + "\" type=\"step-data\"/>\n";
    }
    out += "          </xs:choice>\n";
  }
  for (const std::string& a : word.attributes) {
    out += "          <xs:attribute name=\"" + a + "\" type=\"xs:string\"/>\n";
  }
  out += "        </xs:complexType>\n      </xs:element>\n";
}

void write_step(std::string& out, const char* step, const std::map<std::string, merged_word>& words,
                const char* min_occurs, const char* max_occurs) {
  // Text in a step is read by nothing, as blanks between steps are not.
  out += std::string("  <xs:complexType name=\"") + step + "-step\" mixed=\"true\">\n";
  out += std::string("    <xs:choice minOccurs=\"") + min_occurs + "\" maxOccurs=\"" + max_occurs + "\">\n";
  for (const auto& w : words) write_word(out, w.first, w.second);
  out += "    </xs:choice>\n";
  out += "    <xs:attribute name=\"obj\" type=\"xs:string\" use=\"required\"/>\n  </xs:complexType>\n";
}

std::string schema() {
  std::map<std::string, merged_word> events, calls;
  for (const v::double_kind& kind : v::KINDS) {
    for (const v::event_word& e : kind.events) {
      add_all(events[e.tag].attributes, e.attributes);
      add_all(events[e.tag].children, e.children);
    }
    for (const v::call_word& c : kind.calls) {
      add_all(calls[c.tag].attributes, c.args);
      add_all(calls[c.tag].children, c.children);
    }
  }

  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- The script language of module_test, generated from the tables the runner plays scripts with.\n"
      "     An exe step carries at most one event and a chk step at least one call; which of them the\n"
      "     object that \"obj\" names takes is for module_test -check to say. -->\n"
      "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <xs:element name=\"test\">\n"
      "    <xs:complexType>\n"
      "      <xs:sequence>\n"
      "        <xs:any processContents=\"lax\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n"
      "      </xs:sequence>\n"
      "      <xs:anyAttribute processContents=\"lax\"/>\n"
      "    </xs:complexType>\n"
      "  </xs:element>\n"
      "  <xs:element name=\"steps\">\n"
      "    <xs:complexType>\n"
      "      <xs:choice minOccurs=\"0\" maxOccurs=\"unbounded\">\n"
      "        <xs:element name=\"exe\" type=\"exe-step\"/>\n"
      "        <xs:element name=\"chk\" type=\"chk-step\"/>\n"
      "        <xs:element name=\"inc\">\n"
      "          <xs:complexType>\n"
      "            <xs:attribute name=\"file\" type=\"xs:string\" use=\"required\"/>\n"
      "          </xs:complexType>\n"
      "        </xs:element>\n"
      "      </xs:choice>\n"
      "    </xs:complexType>\n"
      "  </xs:element>\n";
  write_step(out, "exe", events, "0", "1");
  write_step(out, "chk", calls, "1", "unbounded");

  // Step data: a literal or content of text, references and the decoder's
  // elements, nested in those that read their content.
  out += "  <xs:group name=\"step-data-elements\">\n    <xs:choice>\n";
  for (const step_data_word& w : STEP_DATA_WORDS) {
    out += std::string("      <xs:element name=\"") + w.name + "\">\n        <xs:complexType" +
           (w.reads_content ? " mixed=\"true\"" : "") + ">\n";
    if (w.reads_content) {
      out += "          <xs:group ref=\"step-data-elements\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n";
    }
    for (const char* a : w.attributes) {
      if (a) out += std::string("          <xs:attribute name=\"") + a + "\" type=\"xs:string\"/>\n";
    }
    out += "        </xs:complexType>\n      </xs:element>\n";
  }
  out += "    </xs:choice>\n  </xs:group>\n";
  out += "  <xs:complexType name=\"step-data\" mixed=\"true\">\n";
  out += "    <xs:group ref=\"step-data-elements\" minOccurs=\"0\" maxOccurs=\"unbounded\"/>\n";
  for (const char* a : STEP_DATA_ATTRIBUTES) out += std::string("    <xs:attribute name=\"") + a + "\" type=\"xs:string\"/>\n";
  out += "  </xs:complexType>\n</xs:schema>\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: script_schema OUTPUT\n", stderr);
    return 2;
  }
  std::string text = schema();
  FILE* out = fopen(argv[1], "wb");
  if (!out || fwrite(text.data(), 1, text.size(), out) != text.size() || fclose(out) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
