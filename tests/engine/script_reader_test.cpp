#include "engine/script_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/step_positions.h"

namespace {

using ::testing::ExitedWithCode;

// The step as the encoder writes it, as the result document echoes it.
std::string encoded(const xml_io& doc, uint16_t step) {
  std::vector<char> out(1024);
  for (;;) {
    char* at = out.data();
    if (doc.encode(step, &at, out.data() + out.size())) return std::string(out.data(), at);
    out.resize(out.size() * 2);
  }
}

// What reading a script through gave: every step as encoded, its "id", its
// position as "offset:line:column", and the status the reading ended with.
struct reading {
  std::vector<std::string> steps;
  std::vector<std::string> ids;
  std::vector<std::string> positions;
  script_status end = script_status::READY;
};

// Opens path and walks its steps as the step loop does, until a status
// other than READY.
reading read_through(script_reader& reader, const std::string& path) {
  reading r;
  r.end = reader.open(path.c_str());
  if (r.end != script_status::READY) return r;
  uint16_t step;
  while ((r.end = reader.next_step(&step)) == script_status::READY) {
    reader.set_current(step);
    const char* id = reader.document().attribute(step, "id");
    r.steps.push_back(encoded(reader.document(), step));
    r.ids.push_back(id ? id : "");
    script_position p = reader.position(step);
    r.positions.push_back(std::to_string(p.offset) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column));
  }
  return r;
}

// The ids "0" to "count - 1".
std::vector<std::string> ids_up_to(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(std::to_string(i));
  return ids;
}

// A reader over a buffer of its own; scripts are written into a fresh folder.
class ScriptReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "script_reader_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir = name.data();
  }
  void TearDown() override {
    reader.reset();
    std::filesystem::remove_all(dir);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string script(const std::string& steps) { return "<test><steps>" + steps + "</steps></test>"; }

  // A new reader of size bytes, with a scratch of its own (compaction sizes
  // it by the first reader that compacts).
  script_reader& start(uint32_t size = SCRIPT_BUFFER_SIZE) {
    reader.reset();
    scratch = std::make_unique<compaction_scratch>();
    buffer.assign(size, 0);
    reader = std::make_unique<script_reader>(buffer.data(), size, false, *scratch);
    return *reader;
  }
  reading read(const std::string& path, uint32_t size = SCRIPT_BUFFER_SIZE) { return read_through(start(size), path); }

  std::string dir;
  std::vector<char> buffer;
  std::unique_ptr<compaction_scratch> scratch;
  std::unique_ptr<script_reader> reader;
};

TEST_F(ScriptReader, AnswersReadyForEachStepThenEnded) {
  std::string a = write("a.xml",
                        "<?xml version=\"1.0\"?>\n<test><steps>\n  <exe obj=\"x\" id=\"1\"/>\n"
                        "  <!-- a note -->\n  <chk obj=\"x\" id=\"2\">text &amp; more</chk>\n</steps></test>\n");
  script_reader& r = start();
  ASSERT_EQ(r.open(a.c_str()), script_status::READY);
  EXPECT_TRUE(r.is_open());
  EXPECT_EQ(r.current(), XML_NONE);
  uint16_t step;
  ASSERT_EQ(r.next_step(&step), script_status::READY);
  EXPECT_EQ(encoded(r.document(), step), "<exe obj=\"x\" id=\"1\"/>");
  r.set_current(step);
  ASSERT_EQ(r.next_step(&step), script_status::READY);
  EXPECT_EQ(encoded(r.document(), step), "<chk obj=\"x\" id=\"2\">text &amp; more</chk>");
  r.set_current(step);
  EXPECT_EQ(r.next_step(&step), script_status::ENDED);
  EXPECT_EQ(step, XML_NONE);
  EXPECT_FALSE(r.is_open());
  EXPECT_EQ(r.next_step(&step), script_status::ENDED);
  EXPECT_EQ(r.failure().cause, nullptr);
}

// A script that cannot be read is a status; what went wrong is kept as
// data, and every later call answers the same.
TEST_F(ScriptReader, KeepsWhyAScriptCannotBeRead) {
  struct row {
    const char* name;
    std::string path;
    const char* cause;
    std::string debug_entry;
    std::string reasons;
    bool open_failed;
    const char* found;  // null: the place is not known
  };
  std::string missing = dir + "/none.xml";
  const row rows[] = {
      {"missing file", missing, "file open failed", "", "cannot open " + missing + ": No such file or directory", true,
       nullptr},
      {"a folder", dir, "file read failed", "", "cannot read " + dir + ": Is a directory", false, nullptr},
      {"no test element", write("other.xml", "<other><steps/></other>"), "top level tag test missing", "", "", false,
       nullptr},
      {"no steps element", write("nosteps.xml", "<test><step/></test>"), "top level tag test missing", "", "", false,
       nullptr},
      {"empty file", write("empty.xml", ""), "XML read error", "XML error 2", "", false, "the end of the text"},
      {"blank file", write("blank.xml", "\n\n  "), "XML read error", "XML error 2", "", false, "the end of the text"},
      {"NUL byte first", write("nul.xml", std::string("\0<test/>", 8)), "XML read error",
       "XML error: NUL byte at line 1, column 1", "", false, "a NUL byte"},
      {"text before the test element", write("text.xml", "text<test><steps/></test>"), "XML read error", "XML error 2",
       "", false, "\"text<test><steps/></test\""},
      {"cut before the first element", write("cut.xml", "<?xml version=\"1.0\"?>\n<te"), "XML read error",
       "XML error: text ends before its first element at line 2, column 4", "", false,
       "the end of the text before the first element"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    script_reader& reader = start();
    ASSERT_EQ(reader.open(r.path.c_str()), script_status::FAILED);
    const script_failure& failure = reader.failure();
    EXPECT_STREQ(failure.cause, r.cause);
    EXPECT_EQ(failure.debug_entry, r.debug_entry);
    EXPECT_EQ(failure.reasons, r.reasons);
    EXPECT_EQ(failure.open_failed, r.open_failed);
    EXPECT_EQ(failure.stop.known, r.found != nullptr);
    if (r.found) {
      EXPECT_STREQ(failure.stop.found, r.found);
    }
    EXPECT_FALSE(reader.is_open());
    uint16_t step;
    EXPECT_EQ(reader.next_step(&step), script_status::FAILED);
    EXPECT_STREQ(reader.path(), r.path.c_str());
  }
}

TEST_F(ScriptReader, TriesTheFolderWhenThePathDoesNotOpen) {
  write("b.xml", script("<exe obj=\"x\"/>"));
  std::string folder = dir + "/";
  script_reader& r = start();
  ASSERT_EQ(r.open("b.xml", folder.c_str()), script_status::READY);
  EXPECT_STREQ(r.path(), "b.xml");
  EXPECT_EQ(std::string(r.opened_path()), dir + "/b.xml");
  EXPECT_EQ(r.folder(), folder);

  ASSERT_EQ(r.open("c.xml", folder.c_str()), script_status::FAILED);
  EXPECT_EQ(r.failure().reasons,
            "cannot open c.xml: No such file or directory\nnor " + dir + "/c.xml: No such file or directory");
  EXPECT_TRUE(r.failure().open_failed);
  EXPECT_STREQ(r.opened_path(), "c.xml");
}

// Closing keeps what a diagnostic names; the next open forgets it.
TEST_F(ScriptReader, OpenForgetsTheScriptBefore) {
  std::string cut = write("cut.xml", "<test><steps><exe obj=\"x\" id=\"1\"/><exe");
  std::string good = write("good.xml", script("<exe obj=\"x\" id=\"2\"/>"));
  reading first = read(cut);
  ASSERT_EQ(first.end, script_status::FAILED);
  EXPECT_EQ(first.ids, (std::vector<std::string>{"1"}));
  reader->close();
  EXPECT_STREQ(reader->path(), cut.c_str());
  EXPECT_STREQ(reader->failure().cause, "XML read error");
  EXPECT_TRUE(reader->failure().stop.known);

  reading second = read_through(*reader, good);
  EXPECT_EQ(second.end, script_status::ENDED);
  EXPECT_EQ(second.ids, (std::vector<std::string>{"2"}));
  EXPECT_STREQ(reader->path(), good.c_str());
  EXPECT_EQ(reader->failure().cause, nullptr);
  EXPECT_EQ(reader->failure().debug_entry, "");
  EXPECT_FALSE(reader->failure().stop.known);
}

// A stop signal that came before a read of the file is STOPPED: nothing
// more is read, and the engine ends the run.
TEST_F(ScriptReader, AStopSignalBeforeAReadIsStopped) {
  std::string steps;
  for (int i = 0; i < 100; ++i) steps += "<exe obj=\"x\" id=\"" + std::to_string(i) + "\"/>\n";
  std::string path = write("a.xml", script(steps));
  EXPECT_EXIT(
      {
        signal(SIGTERM, SIG_DFL);
        catch_stop_signals();
        script_reader& r = start(256);
        bool opened = r.open(path.c_str()) == script_status::READY;
        raise(SIGTERM);
        uint16_t step;
        script_status status;
        int read = 0;
        while ((status = r.next_step(&step)) == script_status::READY) {
          r.set_current(step);
          ++read;
        }
        bool stopped = status == script_status::STOPPED && read > 0 && read < 100;
        bool open_stopped = r.open(path.c_str()) == script_status::STOPPED;
        _exit(opened && stopped && open_stopped && r.failure().cause == nullptr ? 0 : 1);
      },
      ExitedWithCode(0), "");
}

// The step the loop runs keeps its place and summary when compaction drops
// its text.
TEST_F(ScriptReader, MarkedStepKeepsItsPlaceWhenCompactionDropsIt) {
  std::string steps = "\n\n  <exe obj=\"x\" id=\"0\"><data/></exe>\n";
  for (int i = 1; i < 40; ++i) steps += "<exe obj=\"x\" id=\"" + std::to_string(i) + "\"/>\n";
  std::string text = script(steps);
  script_reader& r = start(256);
  ASSERT_EQ(r.open(write("a.xml", text).c_str()), script_status::READY);
  uint16_t step;
  ASSERT_EQ(r.next_step(&step), script_status::READY);
  r.set_current(step);
  r.mark(step);
  int read = 1;
  while (r.next_step(&step) == script_status::READY) {
    r.set_current(step);
    ++read;
  }
  EXPECT_EQ(read, 40);
  ASSERT_TRUE(r.has_marked());
  script_position p = r.marked_position();
  EXPECT_EQ(std::to_string(p.offset) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column),
            exe_positions(text)[0]);
  char summary[160];
  r.marked_summary(summary, sizeof summary);
  EXPECT_STREQ(summary, "<exe obj=\"x\"><data>");
}

// Steps written exactly as the encoder writes them, with blanks and comments
// of varying length between them, so that the boundaries of every read and
// every compaction fall at ever other places inside and between steps.
struct generated_script {
  std::string text;
  std::vector<std::string> steps;
};

generated_script generate(int count, int seed) {
  generated_script g;
  g.text = "<?xml version=\"1.0\"?>\n<test><steps>";
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    int pad = (i * 37 + seed * 11) % 61;
    std::string step;
    switch (i % 4) {
      case 0:
        step = "<exe obj=\"probe\" id=\"" + id + "\" pad=\"" + std::string(pad, 'x') + "\"/>";
        break;
      case 1:
        step = "<exe obj=\"probe\" id=\"" + id + "\">" + std::string(pad, 't') + "</exe>";
        break;
      case 2: {
        step = "<exe obj=\"probe\" id=\"" + id + "\"><next obj=\"probe\"/></exe>";
        g.steps.push_back(step);
        g.text += step + "\n";
        step = "<chk obj=\"probe\" id=\"c" + id + "\" pad=\"" + std::string(pad, 'y') + "\"/>";
        break;
      }
      default:
        step = "<exe obj=\"probe\" id=\"" + id + "\"><a><b x=\"" + std::string(pad / 2, 'b') + "\"/></a></exe>";
        break;
    }
    g.steps.push_back(step);
    g.text += step + std::string((i + seed) % 5, ' ');
    if ((i + seed) % 7 == 0) g.text += "<!-- " + std::string(pad / 3, '-' + 1) + " -->";
    g.text += "\n";
  }
  g.text += "</steps></test>\n";
  return g;
}

class ScriptReaderBufferSize : public ScriptReader, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ScriptReaderBufferSize, EveryStepIsReadWholeWhateverTheBufferSize) {
  for (int seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    generated_script g = generate(60, seed);
    ASSERT_GT(g.text.size(), 3 * GetParam());
    reading r = read(write("big" + std::to_string(seed) + ".xml", g.text), GetParam());
    EXPECT_EQ(r.end, script_status::ENDED);
    EXPECT_EQ(r.steps, g.steps);
  }
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, ScriptReaderBufferSize, ::testing::Values(128, 150, 200, 256, 301, 512, 1024));

// Steps of every shape the parser knows, with quotes, '<' and '>' where they
// do not start or end anything: in values of either quote, in character
// data, in CDATA sections and in comments between steps. ids: the "id" of
// every step in order.
struct mixed_script {
  std::string text;
  std::vector<std::string> ids;
};

mixed_script mixed(unsigned seed, int steps) {
  mixed_script m;
  m.text = "<?xml version=\"1.0\"?>\n<!-- don't \"stop\" <here> -->\n<test><steps>\n";
  for (int i = 0; i < steps; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string id = std::to_string(i);
    std::string pad((seed >> 8) % 40, 'p');
    std::string& t = m.text;
    m.ids.push_back(id);
    switch ((seed >> 16) % 6) {
      case 0:
        t += "<exe obj=\"probe\" id=\"" + id + "\" a='x\"" + pad + "' b=\"p'q<r>s\"/>";
        break;
      case 1:
        t += "<exe obj=\"probe\" id=\"" + id + "\">say \"hi\" &amp; 'bye' &gt; " + pad + "</exe>";
        break;
      case 2:
        t += "<exe obj=\"probe\" id=\"" + id + "\"><![CDATA[<no tag> \"q\" '" + pad + "]]></exe>";
        break;
      case 3:
        t += "<exe obj=\"probe\" id=\"" + id + "\"><a><b c='1'>" + pad + "</b><d/></a></exe>";
        break;
      case 4:
        t += "<exe obj=\"probe\" id=\"" + id + "\"><next obj=\"probe\"/></exe>\n<chk obj=\"probe\" id=\"c" + id +
             "\" v=\"" + pad + "\"/>";
        m.ids.push_back("c" + id);
        break;
      default:
        t += "<exe   obj=\"probe\"\n id=\"" + id + "\" >" + pad + "</exe >";
        break;
    }
    t += (seed >> 24) % 3 == 0 ? "\n<!-- it's \"" + pad + "\" <b> -->\n" : "\n";
  }
  m.text += "</steps></test>\n";
  return m;
}

TEST_F(ScriptReader, SmallBuffersReadMixedScriptsAsOneLoadDoes) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    mixed_script m = mixed(seed, 80);
    std::string path = write("mixed" + std::to_string(seed) + ".xml", m.text);
    std::vector<std::string> reference;
    for (uint32_t size : {1u << 20, 160u, 233u, 512u, 4096u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", buffer " + std::to_string(size));
      reading r = read(path, size);
      EXPECT_EQ(r.end, script_status::ENDED);
      EXPECT_EQ(r.ids, m.ids);
      if (size == 1u << 20) reference = r.steps;
      EXPECT_EQ(r.steps, reference);
    }
  }
}

// Thousands of such steps fill the node table again and again; the reader
// must compact and parse on each time.
TEST_F(ScriptReader, MixedScriptsFarBeyondTheNodeTableAreReadToTheEnd) {
  mixed_script m = mixed(7, 5000);
  std::string path = write("mixed.xml", m.text);
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 4096u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    reading r = read(path, size);
    EXPECT_EQ(r.end, script_status::ENDED);
    EXPECT_EQ(r.ids, m.ids);
  }
}

TEST_F(ScriptReader, LoadsWithFarMoreNodesThanTheTableAreReadToTheEnd) {
  std::string text = "<test><steps>\n";
  for (int i = 0; i < 20000; ++i) text += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  text += "</steps></test>\n";
  ASSERT_GT(text.size(), 2 * SCRIPT_BUFFER_SIZE);
  reading r = read(write("many.xml", text));
  EXPECT_EQ(r.end, script_status::ENDED);
  EXPECT_EQ(r.ids, ids_up_to(20000));
}

TEST_F(ScriptReader, LongPrologBeforeManySmallStepsIsReadToTheEnd) {
  std::string text = "<?xml version=\"1.0\"?>\n<!-- " + std::string(20000, '-' + 1) + " -->\n<?note " +
                     std::string(5000, 'n') + "?>\n<test><steps>\n";
  for (int i = 0; i < 8000; ++i) text += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  text += "</steps></test>\n";
  reading r = read(write("prolog.xml", text));
  EXPECT_EQ(r.end, script_status::ENDED);
  EXPECT_EQ(r.ids, ids_up_to(8000));
}

TEST_F(ScriptReader, StepLargerThanTheBufferFailsWithAnErrorOfItsOwn) {
  std::string text = script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" pad=\"" + std::string(400, 'x') +
                            "\"/><exe obj=\"probe\" id=\"3\"/>");
  reading r = read(write("a.xml", text), 256);
  EXPECT_EQ(r.ids, (std::vector<std::string>{"1"}));
  ASSERT_EQ(r.end, script_status::FAILED);
  const script_failure& failure = reader->failure();
  EXPECT_STREQ(failure.cause, "step too large");
  EXPECT_EQ(failure.debug_entry, "step <exe> does not fit the script buffer (256 bytes) and node table (3072 entries)");
  ASSERT_TRUE(failure.stop.known);
  EXPECT_EQ(failure.stop.at.offset, text.find("<exe", text.find("<exe") + 1));
  EXPECT_STREQ(failure.stop.found, "a step <exe> larger than the buffer or the node table");
}

TEST_F(ScriptReader, StepWithMoreNodesThanTheTableFailsWithAnErrorOfItsOwn) {
  std::string children;
  for (int i = 0; i < 1600; ++i) children += "<a/>";
  reading r = read(write("a.xml", script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\">" + children + "</exe>")));
  EXPECT_EQ(r.ids, (std::vector<std::string>{"1"}));
  ASSERT_EQ(r.end, script_status::FAILED);
  EXPECT_STREQ(reader->failure().cause, "step too large");
  EXPECT_EQ(reader->failure().debug_entry,
            "step <exe> does not fit the script buffer (200000 bytes) and node table (3072 entries)");
}

// The error is told once the steps before it have been read.
TEST_F(ScriptReader, SyntaxErrorBeyondTheFirstLoadFailsAfterTheStepsBeforeIt) {
  std::string steps;
  for (int i = 0; i < 40; ++i) steps += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  reading r = read(write("a.xml", script(steps + "<exe obj=probe/>")), 256);
  EXPECT_EQ(r.ids, ids_up_to(40));
  ASSERT_EQ(r.end, script_status::FAILED);
  EXPECT_STREQ(reader->failure().cause, "XML read error");
  EXPECT_EQ(reader->failure().debug_entry, "XML error 2");
}

TEST_F(ScriptReader, StepPositionsAreTheLinesAndColumnsOfTheFile) {
  // Line feeds inside comments, values (also as references the parser
  // decodes), character data and CDATA sections count; carriage returns
  // do not end a line.
  std::string text =
      "<?xml version=\"1.0\"?>\n<!-- a\nb -->\n<test>\n<steps>\n"
      "<exe obj=\"where\"/>  <exe obj=\"where\"/>\n"
      "\t<exe obj=\"where\" v=\"a&#10;b\nc\">x\ny</exe>\r\n"
      "<!-- \n\n -->   <exe\nobj=\"where\"/><exe obj=\"where\"><![CDATA[\n\n]]></exe>\n"
      "<exe obj=\"where\"/></steps></test>\n";
  reading r = read(write("lines.xml", text));
  EXPECT_EQ(r.end, script_status::ENDED);
  EXPECT_EQ(r.positions, exe_positions(text));
  ASSERT_EQ(r.positions.size(), 6u);
  EXPECT_EQ(r.positions[0], "50:6:1");
  EXPECT_EQ(r.positions[1], "70:6:21");
  EXPECT_EQ(r.positions[2], position_in(text, text.find("\t<exe") + 1));
}

// Runs of line feeds of every length about the counters' limits (a line
// feed per byte for thousands of bytes), between steps and before the
// last one: the lines are those of the file.
TEST_F(ScriptReader, StepPositionsAreRightAfterLongRunsOfLineFeeds) {
  std::string text = "<?xml version=\"1.0\"?>\n<test>\n<steps>\n";
  for (size_t n : {size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64}, size_t{65}, size_t{80}, size_t{4031},
                   size_t{4032}, size_t{4033}, size_t{4047}, size_t{4048}, size_t{4049}, size_t{4096}, size_t{8190},
                   size_t{20000}}) {
    text += "<exe obj=\"where\"/>" + std::string(n, '\n') + "  ";
  }
  text += "<exe obj=\"where\"/></steps></test>\n";
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 4096u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    reading r = read(write("feeds.xml", text), size);
    EXPECT_EQ(r.end, script_status::ENDED);
    EXPECT_EQ(r.positions, exe_positions(text));
  }
}

// Steps of every size with line feeds between and inside them, so that
// reads and compactions cut the text at ever other places: every position
// must be that of the whole file.
TEST_F(ScriptReader, StepPositionsStayRightAcrossReadOnAndCompaction) {
  std::string text = "<?xml version=\"1.0\"?>\n<test>\n<steps>\n";
  unsigned seed = 5;
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string pad((seed >> 8) % 50, 'p');
    switch ((seed >> 16) % 4) {
      case 0:
        text += "<exe obj=\"where\" id=\"" + std::to_string(i) + "\"/>";
        break;
      case 1:
        text += "<exe\n obj=\"where\"\n pad=\"" + pad + "\">\n" + pad + "\n</exe>";
        break;
      case 2:
        text += "<exe obj=\"where\"><a>\n<b/>\n</a>" + pad + "</exe>\n\n";
        break;
      default:
        text += "<!-- " + pad + "\n -->  <exe obj=\"where\" pad='" + pad + "'/>";
        break;
    }
    text += std::string((seed >> 24) % 3, '\n');
  }
  text += "</steps>\n</test>\n";
  std::vector<std::string> expected = exe_positions(text);
  std::string path = write("large.xml", text);
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 4096u, 300u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    reading r = read(path, size);
    EXPECT_EQ(r.end, script_status::ENDED);
    EXPECT_EQ(r.positions, expected);
  }
}

// What lies between steps is skipped, not held: blanks, comments and
// processing instructions far larger than the buffer let the steps around
// them be read.
TEST_F(ScriptReader, BlanksCommentsAndInstructionsBetweenStepsAreNotHeld) {
  struct filler {
    const char* name;
    std::string text;
  };
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 256u}) {
    size_t n = size == SCRIPT_BUFFER_SIZE ? 250000 : 5000;
    const filler fillers[] = {
        {"blanks", std::string(n, ' ')},
        {"line feeds and tabs", std::string(n / 2, '\n') + std::string(n / 2, '\t')},
        {"comment", "<!--" + std::string(n, 'c') + "-->"},
        {"comment of dashes", "<!--" + std::string(n, '-') + "-->"},
        {"instruction", "<?note " + std::string(n, '?') + "?>"},
        {"all of them", std::string(n, ' ') + "<!--" + std::string(n, '-') + "-->\n<?p " + std::string(n, 'p') + "?>" +
                            std::string(n, '\n')},
    };
    for (const filler& f : fillers) {
      SCOPED_TRACE(std::string(f.name) + ", buffer " + std::to_string(size));
      std::string path = write(
          "filled.xml", script("<exe obj=\"probe\" id=\"1\"/>" + f.text + "<exe obj=\"probe\" id=\"2\"/>" + f.text));
      reading r = read(path, size);
      EXPECT_EQ(r.end, script_status::ENDED);
      EXPECT_EQ(r.steps, (std::vector<std::string>{"<exe obj=\"probe\" id=\"1\"/>", "<exe obj=\"probe\" id=\"2\"/>"}));
    }
  }
}

// A script whose text before "steps" fills the node table or the buffer has
// its "test" element: the failure says what happened instead.
TEST_F(ScriptReader, TextBeforeTheStepsThatDoesNotFitSaysSo) {
  struct row {
    const char* name;
    std::string header;
    uint32_t size;
  };
  std::string elements;
  for (int i = 0; i < 2000; ++i) elements += "<h/>";
  const row rows[] = {
      {"node table", "<header>" + elements + "</header>", SCRIPT_BUFFER_SIZE},
      {"buffer", "<header v=\"" + std::string(400, 'v') + "\"/>", 256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string a = write("a.xml", "<test>" + r.header + "<steps><exe obj=\"probe\"/></steps></test>");
    EXPECT_EQ(read(a, r.size).end, script_status::FAILED);
    EXPECT_STREQ(reader->failure().cause, "XML read error");
    EXPECT_EQ(reader->failure().debug_entry, "text before the steps element does not fit the script buffer (" +
                                                 std::to_string(r.size) + " bytes) and node table (3072 entries)");
  }
}

// A script is read to the end of its "test" element. Text that ends inside
// an element, an end tag that closes another element than the open one and
// a NUL byte are load errors where they stand: the steps before them are
// read, then the failure says what and where.
TEST_F(ScriptReader, BrokenScriptsFailWhereTheyBreakAfterTheStepsBefore) {
  struct row {
    const char* name;
    std::string text;  // after "<test><steps>\n" and two good steps
    std::string debug;
    const char* found;
  };
  const std::string good = "<exe obj=\"probe\" id=\"1\"/>\n<exe obj=\"probe\" id=\"2\"/>\n";
  const row rows[] = {
      {"cut inside a step", "<exe obj=\"probe\" id=\"3\">x", "text ends inside <exe> at line 4, column 26",
       "the end of the text inside <exe>"},
      {"cut inside a start tag", "<exe obj=\"probe\" id=\"3", "text ends inside <exe> at line 4, column 23",
       "the end of the text inside <exe>"},
      {"cut between steps", "  ", "text ends inside <steps> at line 4, column 3", "the end of the text inside <steps>"},
      {"cut after the steps", "</steps>\n", "text ends inside <test> at line 5, column 1",
       "the end of the text inside <test>"},
      {"cut after an element after the steps", "</steps><tail/>", "text ends inside <test> at line 4, column 16",
       "the end of the text inside <test>"},
      {"child never closed", "<exe obj=\"probe\" id=\"3\"><a>\n</exe><exe obj=\"probe\" id=\"4\"/></steps></test>",
       "</exe> at line 5, column 1 does not close <a>", "</exe>, which does not close <a>"},
      {"steps closed by another name", "</step></test>", "</step> at line 4, column 1 does not close <steps>",
       "</step>, which does not close <steps>"},
      {"NUL byte",
       std::string("<exe obj=\"probe\" id=\"3\"/>\n  \0", 30) + "<exe obj=\"probe\" id=\"4\"/></steps></test>",
       "NUL byte at line 5, column 3", "a NUL byte"},
      {"NUL byte after the steps", std::string("</steps>\0</test>", 16), "NUL byte at line 4, column 9", "a NUL byte"},
      {"syntax error", "<exe obj=probe/></steps></test>", "XML error 2", "\"probe/></steps></test>\""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reading got = read(write("broken.xml", "<test><steps>\n" + good + r.text));
    std::vector<std::string> ids = {"1", "2"};
    if (r.text.find("id=\"3\"/>") != std::string::npos) ids.push_back("3");
    EXPECT_EQ(got.ids, ids);
    ASSERT_EQ(got.end, script_status::FAILED);
    EXPECT_STREQ(reader->failure().cause, "XML read error");
    EXPECT_EQ(reader->failure().debug_entry, r.debug == "XML error 2" ? r.debug : "XML error: " + r.debug);
    EXPECT_TRUE(reader->failure().stop.known);
    EXPECT_STREQ(reader->failure().stop.found, r.found);
  }
}

// Far beyond the first read, every step before the break is read first.
TEST_F(ScriptReader, BreaksInLargeScriptsFailAfterEveryStepBeforeThem) {
  struct row {
    const char* name;
    std::string breaking;
    std::string debug;
  };
  const row rows[] = {
      {"NUL byte", std::string(1, '\0'), "XML error: NUL byte at line 20002, column 1"},
      {"end tag", "<exe obj=\"probe\"><a></exe>", "XML error: </exe> at line 20002, column 21 does not close <a>"},
      {"syntax error", "<exe obj=probe/>", "XML error 2"},
  };
  std::string steps;
  for (int i = 0; i < 20000; ++i) steps += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reading got = read(write("large.xml", "<test><steps>\n" + steps + r.breaking + "\n" + steps + "</steps></test>\n"));
    EXPECT_EQ(got.ids, ids_up_to(20000));
    ASSERT_EQ(got.end, script_status::FAILED);
    EXPECT_STREQ(reader->failure().cause, "XML read error");
    EXPECT_EQ(reader->failure().debug_entry, r.debug);
  }
}

// A script of megabytes is read ahead of the parse; the steps, their places
// and where the text breaks or ends read as from any other file.
TEST_F(ScriptReader, ScriptsReadAheadEndAndBreakWhereTheyDo) {
  std::string steps;
  for (int i = 0; i < 150000; ++i) steps += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  ASSERT_GT(steps.size(), 4u << 20);  // files from 4 MB on are read ahead
  struct row {
    const char* name;
    std::string tail;
    script_status end;
    std::string debug;
  };
  const row rows[] = {
      {"whole", "</steps></test>\n", script_status::ENDED, ""},
      {"NUL byte", std::string("  ") + '\0' + "\n</steps></test>\n", script_status::FAILED,
       "XML error: NUL byte at line 150002, column 3"},
      {"cut", "<exe obj=\"probe\">", script_status::FAILED,
       "XML error: text ends inside <exe> at line 150002, column 18"},
      {"syntax error", "<exe obj=probe/>", script_status::FAILED, "XML error 2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reading got = read(write("large.xml", "<test><steps>\n" + steps + r.tail));
    EXPECT_EQ(got.ids.size(), 150000u);
    EXPECT_EQ(got.ids.back(), "149999");
    EXPECT_EQ(got.positions[149999], std::to_string(14 + steps.rfind("<exe")) + ":150001:1");
    ASSERT_EQ(got.end, r.end);
    if (r.end == script_status::FAILED) {
      EXPECT_EQ(reader->failure().debug_entry, r.debug);
    }
  }
}

}  // namespace
