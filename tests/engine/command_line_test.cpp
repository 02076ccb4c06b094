#include "engine/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One letter per argument after the program's name: o option, v value,
// s queued script, i script of a later "-in" group, w stray word, h help,
// u unknown. The paths in *out point into words.
std::string kinds_of(std::vector<std::string>& words, command_line* out = nullptr) {
  std::vector<char*> argv;
  static std::string program = "module_test";
  argv.push_back(&program[0]);
  for (std::string& w : words) argv.push_back(&w[0]);
  command_line line = read_command_line(static_cast<int>(argv.size()), argv.data());
  std::string letters;
  for (size_t i = 1; i < line.kinds.size(); ++i) letters += "ovsiwhu"[line.kinds[i] - ARGUMENT_OPTION];
  if (out) *out = line;
  return letters;
}

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(CommandLine, EveryArgumentIsClassified) {
  struct row {
    const char* line;
    const char* kinds;
  };
  const row rows[] = {
      {"-in a.xml b.xml -out r.xml", "ossov"},
      {"-out r.xml -in a.xml b.xml", "ovoss"},
      {"-in a.xml -out r.xml b.xml", "osovw"},        // b.xml is after the group: not queued
      {"-in a.xml -debug b.xml", "osow"},             // -debug ends the group
      {"-in a.xml -update b.xml", "osow"},            // and so does -update
      {"-in a.xml -out r.xml -in b.xml", "osovoi"},   // only the first group is queued
      {"-out -in a.xml", "oos"},                      // "-in" is -out's path and also an option
      {"-out -h", "ov"},                              // the path after -out, whatever it begins with
      {"-junit -x -in a.xml", "ovos"},
      {"-html -x -in a.xml", "ovos"},
      {"-in a.xml -out", "oso"},
      {"--in a.xml", "uw"},
      {"-inn a.xml", "uw"},
      {"-in a.xml -", "osu"},
      {"-h", "h"},
      {"--help -in a.xml", "hos"},
      {"a.xml", "w"},
      {"-check a.xml -out r.xml -h", "ossss"},        // -check first: everything after it is a script
      {"-in a.xml -check b.xml", "osuw"},             // elsewhere it is no option
      {"", ""},
  };
  for (const row& r : rows) {
    std::vector<std::string> words = split(r.line);
    EXPECT_EQ(kinds_of(words), r.kinds) << r.line;
  }
}

TEST(CommandLine, PathsAreTakenAsMainTakesThem) {
  command_line line;
  std::vector<std::string> words =
      split("-in a.xml b.xml -out x.xml -junit j1.xml -html p1.html -out r.xml -junit j2.xml -html p2.html");
  kinds_of(words, &line);
  EXPECT_STREQ(line.result_path, "r.xml");
  EXPECT_STREQ(line.junit_path, "j2.xml");
  EXPECT_STREQ(line.html_path, "p2.html");
  EXPECT_EQ(line.first_script, 2);
  EXPECT_EQ(line.script_count, 2);
  EXPECT_FALSE(line.junit_without_path);

  words = split("-in a.xml -junit");
  kinds_of(words, &line);
  EXPECT_TRUE(line.junit_without_path);
  EXPECT_EQ(line.junit_path, nullptr);
  EXPECT_STREQ(line.result_path, "out.xml");

  words = split("-in a.xml -html");
  kinds_of(words, &line);
  EXPECT_TRUE(line.html_without_path);
  EXPECT_EQ(line.html_path, nullptr);

  words = split("-out");
  kinds_of(words, &line);
  EXPECT_TRUE(line.out_without_path);
  EXPECT_STREQ(line.result_path, "out.xml");
  EXPECT_EQ(line.script_count, 0);
  EXPECT_FALSE(line.debug);

  // "-debug" is an option wherever it stands, also as the path after -out.
  for (const char* text : {"-debug -in a.xml", "-in a.xml -debug b.xml", "-out -debug"}) {
    words = split(text);
    kinds_of(words, &line);
    EXPECT_TRUE(line.debug) << text;
  }
  EXPECT_STREQ(line.result_path, "-debug");
  EXPECT_FALSE(line.update);

  // "-check" first checks every argument after it, nothing else.
  words = split("-check a.xml -debug");
  kinds_of(words, &line);
  EXPECT_TRUE(line.check);
  EXPECT_FALSE(line.debug);
  EXPECT_EQ(line.first_script, 2);
  EXPECT_EQ(line.script_count, 2);
  words = split("-in a.xml -check");
  kinds_of(words, &line);
  EXPECT_FALSE(line.check);

  // So is "-update".
  for (const char* text : {"-update -in a.xml", "-in a.xml -update b.xml", "-out -update"}) {
    words = split(text);
    kinds_of(words, &line);
    EXPECT_TRUE(line.update) << text;
  }
}

// One file however it is spelled, whether it exists or not: the folders and
// the links of a path are resolved, existing files compared by inode.
TEST(CommandLine, OneFileUnderAnySpellingIsTheSameFile) {
  std::string root = ::testing::TempDir() + "command_line_test_same_file";
  std::string setup = "rm -rf '" + root + "' && mkdir -p '" + root + "/d/e' && cd '" + root +
                      "' && touch d/f.xml other.xml && ln d/f.xml hard.xml && ln -s d linked && "
                      "ln -s d/later.xml dangling.xml && ln -s loop1 loop2 && ln -s loop2 loop1";
  ASSERT_EQ(system(setup.c_str()), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  struct row {
    const char* a;
    const char* b;
    bool same;
  };
  const row rows[] = {
      {"d/f.xml", "d/f.xml", true},
      {"d/f.xml", "d/./f.xml", true},
      {"d/f.xml", "d/e/../f.xml", true},
      {"d/f.xml", "linked/f.xml", true},
      {"d/f.xml", "hard.xml", true},
      {"d/f.xml", "other.xml", false},
      {"d/r.xml", "d/./r.xml", true},  // neither exists yet
      {"d/r.xml", "linked/r.xml", true},
      {"d/r.xml", "d/e/../r.xml", true},
      {"d/r.xml", "d/s.xml", false},
      {"r.xml", "./r.xml", true},
      {"d/later.xml", "dangling.xml", true},  // writing the link creates its target
      {"d/f.xml", "d/r.xml", false},          // one exists, the other not
      {"none/r.xml", "none/./r.xml", true},   // a folder that is missing too
      {"none/r.xml", "none//r.xml", true},
      {"none/r.xml", "none/x/../r.xml", true},
      {"none/r.xml", "d/r.xml", false},
      {"loop1", "loop2", false},
      {"loop1", "loop1", true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(is_same_file(r.a, r.b), r.same) << r.a << " and " << r.b;
    EXPECT_EQ(is_same_file(r.b, r.a), r.same) << r.b << " and " << r.a;
  }
  std::string absolute = root + "/d/r.xml";
  EXPECT_TRUE(is_same_file(absolute.c_str(), "linked/r.xml"));
  ASSERT_EQ(chdir(previous), 0);
}

TEST(CommandLine, HelpAndUnknownOptionsAreNoticed) {
  command_line line;
  std::vector<std::string> words = split("-in a.xml --help");
  kinds_of(words, &line);
  EXPECT_TRUE(line.wants_help());
  EXPECT_FALSE(line.has_unknown());
  words = split("-in a.xml --out r.xml");
  kinds_of(words, &line);
  EXPECT_FALSE(line.wants_help());
  EXPECT_TRUE(line.has_unknown());
}

}  // namespace
