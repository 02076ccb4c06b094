/*
 * Checks the counting of how often each event and call of the vocabulary is used, first on
 * coverage_counts in memory, then on the interface_coverage listener that keeps such counts in a
 * file. In memory, counts go in through add and add_runs, come out as XML through document, and
 * are merged into another object by add_document. The listener tests follow a run's order: open,
 * interface_used for what the run touches, then run_ended, after which the file is read back.
 * Failures at the end of a run are collected by a monitor, while a failed open shows in its return
 * value.
 */
#include "reports/interface_coverage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace v = vocabulary;

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's expectations and not here.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The part of a document that lists kind: from its element to its end.
std::string block_of(const std::string& doc, const char* kind) {
  // The quote after the name is part of the search, so a kind is not found through a longer one
  // that starts with the same letters.
  size_t at = doc.find(std::string("<double kind=\"") + kind + "\"");
  if (at == std::string::npos) return "";
  // Searching from at + 1 steps over the element's own tag. The last kind has no successor, so its
  // block runs to the end of the document.
  size_t end = doc.find("<double ", at + 1);
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The closing quote belongs to the text looked for, so a count of 1 does not match an entry with
// 10.
std::string entry(const char* what, const char* tag, uint64_t count) {
  return std::string("<") + what + " name=\"" + tag + "\" count=\"" + std::to_string(count) + "\"/>";
}

struct failures : output_monitor {
  std::vector<std::string> told;
  void output_failed(const output_failure& failure) override {
    told.push_back(std::string(failure.cause) + " " + failure.what + " " + failure.path);
  }
};

// The runner's listener, as the engine adds it.
struct added_listener {
  // The order of the members matters: path is built before listener, which is given a pointer into
  // it, and both path and monitor are destroyed after listener.
  std::string path;
  failures monitor;
  interface_coverage listener;
  explicit added_listener(const std::string& file) : path(file), listener(v::KINDS, path.c_str()) {
    listener.watch_outputs(&monitor);
  }
};

TEST(InterfaceCoverage, ADocumentListsEveryEventAndCallOfEveryKindWithItsCount) {
  coverage_counts counts(v::KINDS);
  counts.add("TestSocket", "SocketRecvResult", false);
  counts.add("TestSocket", "SocketRecvResult", false);
  counts.add("TestSocket", "Recv", true);
  const std::string doc = counts.document();
  for (const v::double_kind& kind : v::KINDS) {
    const std::string block = block_of(doc, kind.name);
    ASSERT_FALSE(block.empty()) << kind.name;
    for (const v::event_word& e : kind.events) {
      // Two adds were made for this one event, so every other event must still be listed, with a
      // count of 0.
      uint64_t expected = std::string(kind.name) == "TestSocket" && std::string(e.tag) == "SocketRecvResult" ? 2 : 0;
      EXPECT_NE(block.find(entry("event", e.tag, expected)), std::string::npos) << kind.name << " " << e.tag;
    }
    for (const v::call_word& c : kind.calls) {
      uint64_t expected = std::string(kind.name) == "TestSocket" && std::string(c.tag) == "Recv" ? 1 : 0;
      EXPECT_NE(block.find(entry("call", c.tag, expected)), std::string::npos) << kind.name << " " << c.tag;
    }
  }
  // Adding counts does not add a run: runs stays 0 until add_runs or a document read back raises
  // it.
  EXPECT_EQ(doc.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<interface-coverage runs=\"0\">\n"), 0u);
}

// A tag names an event of one kind and a call of another ("Send", "Connect"),
// or the same call of two ("Create"): each is counted where it belongs.
TEST(InterfaceCoverage, CountsAreKeptByKindTagAndWhetherEventOrCall) {
  coverage_counts counts(v::KINDS);
  counts.add("TestSocket", "Send", true);
  counts.add("TestSocket", "Send", true);
  counts.add("TestWebsocketClientUser", "Send", false);
  counts.add("IFcgi", "Create", true);
  counts.add("TestSocket", "Send", false);  // no such event: counted nowhere
  counts.add("NoKind", "Send", true);
  counts.add("TestSocket", "NoTag", true);
  EXPECT_EQ(counts.count("TestSocket", "Send", true), 2u);
  EXPECT_EQ(counts.count("TestWebsocketClientUser", "Send", false), 1u);
  EXPECT_EQ(counts.count("TestWebsocketClientUser", "Send", true), 0u);
  EXPECT_EQ(counts.count("IFcgi", "Create", true), 1u);
  EXPECT_EQ(counts.count("IWebsocketListener", "Create", true), 0u);
}

TEST(InterfaceCoverage, ADocumentReadBackAddsItsCountsAndRuns) {
  coverage_counts first(v::KINDS), second(v::KINDS);
  first.add_runs(1);
  first.add("TestRandom", "GetRandom", true, 5);
  first.add("TestSocket", "SocketClose", false, 1);
  second.add_runs(2);
  second.add("TestRandom", "GetRandom", true, 3);
  second.add("Fcgi", "FcgiSocket", false, 4);
  // A string of its own gives add_document a writable, zero-terminated buffer.
  std::string text = first.document();
  ASSERT_TRUE(second.add_document(&text[0]));
  // Runs add up as 1 + 2 and GetRandom as 5 + 3; entries present on one side only keep their
  // value.
  EXPECT_EQ(second.runs(), 3u);
  EXPECT_EQ(second.count("TestRandom", "GetRandom", true), 8u);
  EXPECT_EQ(second.count("TestSocket", "SocketClose", false), 1u);
  EXPECT_EQ(second.count("Fcgi", "FcgiSocket", false), 4u);
  EXPECT_EQ(second.count("TestSocket", "Send", true), 0u);
}

// A file of an older vocabulary still adds what both know.
TEST(InterfaceCoverage, EntriesTheVocabularyLacksAreDropped) {
  coverage_counts counts(v::KINDS);
  std::string text =
      "<interface-coverage runs=\"1\"><double kind=\"Gone\"><call name=\"Send\" count=\"3\"/></double>"
      "<double kind=\"TestSocket\"><call name=\"Gone\" count=\"2\"/><call name=\"Send\" count=\"4\"/></double>"
      "</interface-coverage>";
  ASSERT_TRUE(counts.add_document(&text[0]));
  // The 3 under the unknown kind must not leak into the known kind's call of the same name, which
  // would give 7.
  EXPECT_EQ(counts.count("TestSocket", "Send", true), 4u);
  EXPECT_EQ(counts.document().find("Gone"), std::string::npos);
}

// A document is taken whole or not at all. One text has a valid Recv entry ahead of a wrong
// element, so the Recv count shows whether anything was added before the refusal.
TEST(InterfaceCoverage, TextThatIsNoCoverageDocumentAddsNothing) {
  const char* const texts[] = {
      "",
      "not xml",
      "<interface-coverage runs=\"1\">",
      "<result runs=\"1\"/>",
      "<interface-coverage/>",
      "<interface-coverage runs=\"x\"/>",
      "<interface-coverage runs=\"-1\"/>",
      "<interface-coverage runs=\"1\"><double><call name=\"Send\" count=\"1\"/></double></interface-coverage>",
      "<interface-coverage runs=\"1\"><double kind=\"TestSocket\"><call name=\"Send\" count=\"1x\"/></double>"
      "</interface-coverage>",
      "<interface-coverage runs=\"1\"><double kind=\"TestSocket\"><call count=\"1\"/></double></interface-coverage>",
      "<interface-coverage runs=\"1\"><double kind=\"TestSocket\"><call name=\"Recv\" count=\"1\"/>"
      "<other name=\"Send\" count=\"1\"/></double></interface-coverage>",
      "<interface-coverage runs=\"1\"><other kind=\"TestSocket\"/></interface-coverage>",
  };
  for (const char* t : texts) {
    coverage_counts counts(v::KINDS);
    std::string text = t;
    EXPECT_FALSE(counts.add_document(&text[0])) << t;
    EXPECT_EQ(counts.runs(), 0u) << t;
    EXPECT_EQ(counts.count("TestSocket", "Recv", true), 0u) << t;
  }
}

TEST(InterfaceCoverage, RunsEndingOneAfterTheOtherAddUpInOneFile) {
  const std::string path = testing::TempDir() + "interface_coverage_add_up.xml";
  // Counts accumulate in the file, so one left by an earlier execution would raise the totals.
  remove(path.c_str());
  // Both listeners are open before either run ends, so the second must take in what the first
  // wrote at its end, not just what the file held at open.
  added_listener first(path), second(path);
  ASSERT_TRUE(first.listener.open());
  ASSERT_TRUE(second.listener.open());
  first.listener.interface_used({"TestSocket", "Send", true});
  second.listener.interface_used({"TestSocket", "Send", true});
  second.listener.interface_used({"TestSocket", "SocketClose", false});
  first.listener.run_ended(RUN_COMPLETED, 0);
  second.listener.run_ended(RUN_FAILED, 1);
  EXPECT_TRUE(first.monitor.told.empty());
  EXPECT_TRUE(second.monitor.told.empty());

  coverage_counts total(v::KINDS);
  std::string text = read_file(path);
  ASSERT_TRUE(total.add_document(&text[0])) << text;
  // The failed run counts like the completed one, and Send is 1 from each.
  EXPECT_EQ(total.runs(), 2u);
  EXPECT_EQ(total.count("TestSocket", "Send", true), 2u);
  EXPECT_EQ(total.count("TestSocket", "SocketClose", false), 1u);
}

TEST(InterfaceCoverage, AFileThatHoldsSomethingElseIsLeftAsItWasAndTheFailureTold) {
  const std::string path = testing::TempDir() + "interface_coverage_other.xml";
  write_file(path, "<result/>\n");
  added_listener run(path);
  // Opening succeeds although the content is foreign; it is refused only when the run ends.
  ASSERT_TRUE(run.listener.open());
  run.listener.interface_used({"TestSocket", "Send", true});
  run.listener.run_ended(RUN_COMPLETED, 0);
  EXPECT_EQ(read_file(path), "<result/>\n");
  ASSERT_EQ(run.monitor.told.size(), 1u);
  EXPECT_EQ(run.monitor.told[0], "coverage write failed interface coverage " + path);
}

TEST(InterfaceCoverage, AFileThatCannotBeOpenedIsKnownBeforeTheRun) {
  added_listener run(testing::TempDir() + "no_such_folder/coverage.xml");
  EXPECT_FALSE(run.listener.open());
  // Ending a run whose open failed reports nothing more, as the caller already has the failure
  // from open.
  run.listener.run_ended(RUN_COMPLETED, 0);
  EXPECT_TRUE(run.monitor.told.empty());
}

}  // namespace
