/*
 * Runs scripts through the test engine and compares the result document, and the steps that
 * reached the objects, with what the scripts say. A test writes its script files, starts an engine
 * through the fixture, registers probes and runs the paths; the probes' seen lists then show what
 * was handed out, and steps_section() what was echoed. Tests that loop over several engines delete
 * each one before the next start. Runs that are to end in an error take place in the child process
 * of a death test, and the parent reads the document which that child left on disk.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace {

using ::testing::ExitedWithCode;

// The engine ends each echoed step with a line feed, so the last item gets one too.
std::string lines(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& item : items) s += item + "\n";
  return s;
}

using engine_test = engine_fixture;

TEST_F(engine_test, RunWithoutScriptsWritesTheFrameAndTheEngineEntryOnly) {
  start();
  run({});
  // The engine has an entry of its own even when no object was added, so it comes ahead of the
  // probes in the other tests' object lists.
  EXPECT_EQ(result(), std::string(DOCUMENT_OPENING) + "</steps>\n<objects>\n" +
                          "<obj name=\"test-engine\" color=\"ff0000\"/>\n" + DOCUMENT_CLOSING);
}

TEST_F(engine_test, EchoesEveryStepAndHandsExeStepsToTheirObject) {
  start();
  probe& p = add_probe();
  std::string a =
      write("a.xml", "<?xml version=\"1.0\"?>\n" + script("\n  <exe obj=\"probe\" id=\"1\"/>\n  <!-- a note -->\n"
                                                          "  <exe obj=\"probe\" id=\"2\">text &amp; more</exe>\n"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1", "2"}));
  // The blanks and the comment between the steps leave no trace in the echo, and the decoded "&"
  // is escaped again on its way out.
  EXPECT_EQ(steps_section(),
            lines({"<exe obj=\"probe\" id=\"1\"/>", "<exe obj=\"probe\" id=\"2\">text &amp; more</exe>"}));
}

TEST_F(engine_test, NextCheckConsumesTheStepItMovesOntoWhetherOrNotItMatches) {
  start();
  probe& p = add_probe();
  add_probe("other");
  // Each next child makes the probe ask for a check of the named object while step 1 is still
  // running, and seen gets the check's id or "-". The three requests give c1, "-" and "-", and the
  // engine goes on with step 2. If the miss on c2 left that step in place, the third request,
  // which is for "probe", would find it and record c2.
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"><next obj=\"probe\"/><next obj=\"other\"/>"
                                        "<next obj=\"probe\"/></exe>"
                                        "<chk obj=\"probe\" id=\"c1\"/>"  // matches
                                        "<chk obj=\"probe\" id=\"c2\"/>"  // asked for "other": consumed
                                        "<chk id=\"c3\"/>"                // no "obj": consumed
                                        "<exe obj=\"probe\" id=\"2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1 c1 - -", "2"}));
}

TEST_F(engine_test, ScriptWithEmptyStepsIsFollowedByTheNextScript) {
  start();
  probe& p = add_probe();
  std::string a = write("a.xml", script(""));
  // The steps element is empty in both of its spellings, as a pair of tags and as a single tag.
  // Neither may end the run before the third script.
  std::string b = write("b.xml", "<test><steps/></test>");
  std::string c = write("c.xml", script("<exe obj=\"probe\" id=\"c\"/>"));
  run({a, b, c});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"c"}));
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"probe\" id=\"c\"/>"}));
}

TEST_F(engine_test, QueueGrowsBeyondItsFirstHundredPaths) {
  start();
  probe& p = add_probe();
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) {
    std::string id = std::to_string(i);
    paths.push_back(write("s" + id + ".xml", script("<exe obj=\"probe\" id=\"" + id + "\"/>")));
    expected.push_back(id);
  }
  run(paths);
  // The count is still 250 after the run: it tells how many paths were queued, not how many are
  // left.
  EXPECT_EQ(engine->queued_count(), 250u);
  EXPECT_EQ(p.seen, expected);
}

TEST_F(engine_test, HoldKeepsTheEngineOnTheCurrentStep) {
  start();
  std::string a = write("a.xml", script("<exe obj=\"x\" id=\"1\"/><exe obj=\"x\" id=\"2\"/>"));
  // Without run() the test moves the engine by hand: queue a path, load it, then advance onto the
  // first step.
  engine->add_script(a.c_str());
  engine->load_script(nullptr);
  engine->advance();
  uint16_t first = engine->current_step();
  // A hold lasts for one advance: the next call stays on step 1, the one after that moves on to
  // step 2. The held step is echoed once, although advance() met it twice.
  engine->hold();
  engine->advance();
  EXPECT_EQ(engine->current_step(), first);
  engine->advance();
  EXPECT_STREQ(engine->script_doc()->attribute(engine->current_step(), "id"), "2");
  engine->finish();
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"x\" id=\"1\"/>", "<exe obj=\"x\" id=\"2\"/>"}));
}

TEST_F(engine_test, ObjectsAreAnnouncedWithPaletteColoursInOrder) {
  start();
  // The palette has 32 colours and starts again after the last: p31 gets the last one and p32,
  // with 32 % 32 = 0, the colour of p0. The engine's own ff0000 takes none of them.
  for (int i = 0; i < 33; ++i) add_probe(("p" + std::to_string(i)).c_str());
  run({});
  std::string r = result();
  EXPECT_NE(r.find("<obj name=\"test-engine\" color=\"ff0000\"/>\n<obj name=\"p0\" color=\"9090b0\"/>"
                   "<obj name=\"p1\" color=\"9090f0\"/><obj name=\"p2\" color=\"90b090\"/>"),
            std::string::npos);
  EXPECT_NE(r.find("<obj name=\"p31\" color=\"f0f0f0\"/><obj name=\"p32\" color=\"9090b0\"/></objects>"),
            std::string::npos);
}

TEST_F(engine_test, ObjectListGrowsAndKeepsEveryEntry) {
  start();
  // 600 entries of about 60 bytes are far beyond the first 10000 bytes.
  for (int i = 0; i < 600; ++i) add_probe((std::string(28, 'n') + std::to_string(1000 + i)).c_str());
  run({});
  std::string r = result();
  size_t count = 0;
  for (size_t at = r.find("<obj name=\"nnnn"); at != std::string::npos; at = r.find("<obj name=\"nnnn", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 600u);
  // The last entry has index 599 = 18 * 32 + 23, so it gets palette colour 23. Its place directly
  // before the closing tag shows that nothing was lost at the end of the list.
  EXPECT_NE(r.find("<obj name=\"" + std::string(28, 'n') + "1599\" color=\"d0f0d0\"/></objects>"), std::string::npos);
}

TEST_F(engine_test, StepWhoseEchoExceedsTheEchoBufferIsEchoedWhole) {
  start();
  add_probe();
  // Each apostrophe is echoed as "&apos;": 60000 of them need 360000 bytes.
  std::string a = write("a.xml", script("<exe obj=\"probe\" v=\"" + std::string(60000, '\'') + "\"/>"));
  run({a});
  // The value stands between double quotes, so the script may hold the apostrophes as they are,
  // and only the echo grows.
  std::string expected = "<exe obj=\"probe\" v=\"";
  for (int i = 0; i < 60000; ++i) expected += "&apos;";
  EXPECT_EQ(steps_section(), expected + "\"/>\n");
}

TEST_F(engine_test, IncludedScriptsNestAndReturnToTheStepAfterEachInc) {
  start();
  probe& p = add_probe();
  write("c.xml", script("<exe obj=\"probe\" id=\"c1\"/>"));
  write("b.xml",
        script("<exe obj=\"probe\" id=\"b1\"/><inc file=\"" + dir + "/c.xml\"/><exe obj=\"probe\" id=\"b2\"/>"));
  std::string a = write(
      "a.xml", script("<exe obj=\"probe\" id=\"a1\"/><inc file=\"" + dir + "/b.xml\"/><exe obj=\"probe\" id=\"a2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"a1", "b1", "c1", "b2", "a2"}));
  // An inc step is echoed like any other, ahead of the steps of the file it names. Nothing marks
  // the return: b2 simply follows c1, and a2 follows b2.
  EXPECT_EQ(steps_section(), lines({"<exe obj=\"probe\" id=\"a1\"/>", "<inc file=\"" + dir + "/b.xml\"/>",
                                    "<exe obj=\"probe\" id=\"b1\"/>", "<inc file=\"" + dir + "/c.xml\"/>",
                                    "<exe obj=\"probe\" id=\"c1\"/>", "<exe obj=\"probe\" id=\"b2\"/>",
                                    "<exe obj=\"probe\" id=\"a2\"/>"}));
  EXPECT_EQ(engine->include_depth(), 0u);
}

TEST_F(engine_test, NextCheckEntersAnIncludeAndMatchesItsFirstStep) {
  start();
  probe& p = add_probe();
  write("empty.xml", script(""));
  // The first request enters checks.xml, goes into empty.xml, comes back without a step and finds
  // c1. The second leaves checks.xml and finds c2 in a.xml. The probe must get both checks,
  // without any of the includes counting as a step that did not match.
  write("checks.xml", script("<inc file=\"" + dir + "/empty.xml\"/><chk obj=\"probe\" id=\"c1\"/>"));
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"><next obj=\"probe\"/><next obj=\"probe\"/></exe>"
                                        "<inc file=\"" +
                                        dir +
                                        "/checks.xml\"/><chk obj=\"probe\" id=\"c2\"/>"
                                        "<exe obj=\"probe\" id=\"2\"/>"));
  run({a});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1 c1 c2", "2"}));
}

// Steps written exactly as the engine echoes them, with blanks and comments
// of varying length between them, so that the boundaries of every read and
// every compaction fall at ever other places inside and between steps.
struct generated_script {
  std::string text;
  // One entry for each top-level step, the chk steps included.
  std::vector<std::string> echo;
  // One entry for each exe step only; where the step asks for a check, the check's id follows, as
  // in "2 c2".
  std::vector<std::string> seen;
};

generated_script generate(int count, int seed) {
  generated_script g;
  g.text = "<?xml version=\"1.0\"?>\n<test><steps>";
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    // Gives 0 to 60, for example 37 for step 1 and 74 % 61 = 13 for step 2 with seed 0. As 37 and
    // 61 have no common factor, up to 61 steps of one script all differ in pad. With two-digit ids
    // the longest step has 94 characters, which still fits the smallest buffer of 128; a wider
    // range could end the run with "step too large".
    int pad = (i * 37 + seed * 11) % 61;
    std::string step;
    switch (i % 4) {
      case 0:
        step = "<exe obj=\"probe\" id=\"" + id + "\" pad=\"" + std::string(pad, 'x') + "\"/>";
        g.seen.push_back(id);
        break;
      case 1:
        step = "<exe obj=\"probe\" id=\"" + id + "\">" + std::string(pad, 't') + "</exe>";
        g.seen.push_back(id);
        break;
      case 2: {
        step = "<exe obj=\"probe\" id=\"" + id + "\"><next obj=\"probe\"/></exe>";
        std::string check = "<chk obj=\"probe\" id=\"c" + id + "\" pad=\"" + std::string(pad, 'y') + "\"/>";
        // This case makes two steps, so the exe is added here and step then takes the chk, which
        // the lines after the switch add like every other step.
        g.echo.push_back(step);
        g.text += step + "\n";
        step = check;
        g.seen.push_back(id + " c" + id);
        break;
      }
      default:
        step = "<exe obj=\"probe\" id=\"" + id + "\"><a><b x=\"" + std::string(pad / 2, 'b') + "\"/></a></exe>";
        g.seen.push_back(id);
        break;
    }
    g.echo.push_back(step);
    g.text += step + std::string((i + seed) % 5, ' ');
    // '-' + 1 is '.', so the comment is filled with dots. A run of dashes would put "--" inside an
    // XML comment.
    if ((i + seed) % 7 == 0) g.text += "<!-- " + std::string(pad / 3, '-' + 1) + " -->";
    g.text += "\n";
  }
  g.text += "</steps></test>\n";
  return g;
}

// The parameter is the size of the script buffer in bytes.
class large_script_test : public engine_fixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(large_script_test, EveryStepRunsAndIsEchoedWholeWhateverTheBufferSize) {
  for (int seed = 0; seed < 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    generated_script g = generate(60, seed);
    // Makes sure that the script cannot be held at once: the reader has to read on and compact
    // several times for each size.
    ASSERT_GT(g.text.size(), 3 * GetParam());
    start(GetParam());
    probe& p = add_probe();
    run({write("big" + std::to_string(seed) + ".xml", g.text)});
    EXPECT_EQ(p.seen, g.seen);
    EXPECT_EQ(steps_section(), lines(g.echo));
    // The fixture holds one engine at a time, so each round clears its probes and its engine
    // before start() is called again.
    probes.clear();
    delete engine;
    engine = nullptr;
  }
}

// Powers of two and sizes between them, so that the edge of the buffer cuts the same texts at
// different places.
INSTANTIATE_TEST_SUITE_P(buffer_sizes, large_script_test, ::testing::Values(128, 150, 200, 256, 301, 512, 1024));

// Steps of every shape the parser knows, with quotes, '<' and '>' where they
// do not start or end anything: in values of either quote, in character
// data, in CDATA sections and in comments between steps. seen: what the
// probe must record.
struct mixed_script {
  std::string text;
  std::vector<std::string> seen;
};

mixed_script mixed(unsigned seed, int steps) {
  mixed_script m;
  m.text = "<?xml version=\"1.0\"?>\n<!-- don't \"stop\" <here> -->\n<test><steps>\n";
  for (int i = 0; i < steps; ++i) {
    // A generator with a fixed rule: the unsigned product wraps, and the same seed gives the same
    // script each time, so mixed() can be called once for the text and again for seen. The choices
    // use the upper bits, as the low ones of such a generator repeat quickly. Seed 1 becomes
    // 0x41c67ea6: pad gets 14 letters, the shape is 2 (CDATA), and 0x41 % 3 = 2 puts a plain line
    // feed after the step.
    seed = seed * 1103515245u + 12345u;
    std::string id = std::to_string(i);
    std::string pad((seed >> 8) % 40, 'p');
    std::string& t = m.text;
    m.seen.push_back(id);
    switch ((seed >> 16) % 6) {
      case 0:
        t += "<exe obj=\"probe\" id=\"" + id + "\" a='x\"" + pad + "' b=\"p'q<r>s\"/>";
        // Each value holds the quote that does not enclose it, and b also holds '<' and '>', so
        // the end of the tag must not be taken from inside a value.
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
        // The chk is used up by the exe step that asks for it, so its id joins that step's entry.
        m.seen.back() += " c" + id;
        break;
      default:
        // Blanks and a line feed inside the tags, also before the '>' of the end tag.
        t += "<exe   obj=\"probe\"\n id=\"" + id + "\" >" + pad + "</exe >";
        break;
    }
    t += (seed >> 24) % 3 == 0 ? "\n<!-- it's \"" + pad + "\" <b> -->\n" : "\n";
  }
  m.text += "</steps></test>\n";
  return m;
}

TEST_F(engine_test, SmallBuffersRunMixedScriptsAsOneLoadDoes) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::string path = write("mixed" + std::to_string(seed) + ".xml", mixed(seed, 80).text);
    std::string reference;
    // The buffer of 1048576 bytes must stay first in the list: it takes the script in one load,
    // and its echo becomes the reference for the smaller sizes.
    for (uint32_t size : {1u << 20, 160u, 233u, 512u, 4096u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", buffer " + std::to_string(size));
      start(size);
      probe& p = add_probe();
      run({path});
      EXPECT_EQ(p.seen, mixed(seed, 80).seen);
      if (size == 1u << 20) reference = steps_section();
      EXPECT_EQ(steps_section(), reference);
      probes.clear();
      delete engine;
      engine = nullptr;
    }
  }
}

// Thousands of such steps fill the node table again and again; the reader
// must compact and parse on each time.
TEST_F(engine_test, MixedScriptsFarBeyondTheNodeTableRunToTheEnd) {
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 4096u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    mixed_script m = mixed(7, 5000);
    start(size);
    probe& p = add_probe();
    run({write("mixed.xml", m.text)});
    EXPECT_EQ(p.seen, m.seen);
    probes.clear();
    delete engine;
    engine = nullptr;
  }
}

TEST_F(engine_test, LoadsWithFarMoreNodesThanTheTableRunToTheEnd) {
  std::string text = "<test><steps>\n";
  std::vector<std::string> expected;
  // 20000 steps are more than six times the 3072 entries of the node table, even at one entry a
  // step.
  for (int i = 0; i < 20000; ++i) {
    text += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
    expected.push_back(std::to_string(i));
  }
  text += "</steps></test>\n";
  // Should the default buffer grow, this fails first, before the test stops covering more than one
  // load.
  ASSERT_GT(text.size(), 2 * SCRIPT_BUFFER_SIZE);
  start();
  probe& p = add_probe();
  run({write("many.xml", text)});
  EXPECT_EQ(p.seen, expected);
}

TEST_F(engine_test, LongPrologBeforeManySmallStepsRunsToTheEnd) {
  // More than 25000 characters stand in front of the first step. The comment is filled with dots,
  // as '-' + 1 is '.'.
  std::string text = "<?xml version=\"1.0\"?>\n<!-- " + std::string(20000, '-' + 1) + " -->\n<?note " +
                     std::string(5000, 'n') + "?>\n<test><steps>\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 8000; ++i) {
    text += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
    expected.push_back(std::to_string(i));
  }
  text += "</steps></test>\n";
  start();
  probe& p = add_probe();
  run({write("prolog.xml", text)});
  EXPECT_EQ(p.seen, expected);
}

// A run that ends in a test error: the document must be complete, hold the
// error entry, and the process must end with status 1.
class engine_error_test : public engine_fixture {
 protected:
  // The engine is started and ends inside the child process, so the parent's fixture gets no
  // engine from it; only the file is shared. The text read back is kept in document for the calls
  // of expect_has that follow, so this has to be called first.
  void expect_error(const std::vector<std::string>& paths, uint32_t size = SCRIPT_BUFFER_SIZE) {
    EXPECT_EXIT(
        {
          start(size);
          add_probe();
          run(paths);
        },
        ExitedWithCode(1), "");
    document = result();
    EXPECT_EQ(document.compare(0, sizeof DOCUMENT_OPENING - 1, DOCUMENT_OPENING), 0);
    // Comes before the subtraction in the next line, which would wrap around for a document
    // shorter than the closing text. The - 1 leaves out the literal's terminator.
    ASSERT_GE(document.size(), sizeof DOCUMENT_CLOSING - 1);
    EXPECT_EQ(document.substr(document.size() - (sizeof DOCUMENT_CLOSING - 1)), DOCUMENT_CLOSING);
  }
  void expect_has(const std::string& fragment) {
    EXPECT_NE(document.find(fragment), std::string::npos) << "missing: " << fragment << "\nin:\n" << document;
  }
  // Puts cause and file in as they are, so it suits only texts that need no escaping.
  std::string error_entry(const std::string& cause, const std::string& file) {
    return "<chk obj=\"test-engine\"><error cause=\"" + cause + "\" file=\"" + file + "\"/></chk>\n";
  }
  std::string document;
};

TEST_F(engine_error_test, StepLargerThanTheBufferIsAnErrorOfItsOwn) {
  // The value of 400 characters is alone longer than the 256-byte buffer, so dropping the steps
  // already run cannot make room. Step 1 must still have run and been echoed before the error.
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" pad=\"" +
                                        std::string(400, 'x') + "\"/><exe obj=\"probe\" id=\"3\"/>"));
  expect_error({a}, 256);
  expect_has("<exe obj=\"probe\" id=\"1\"/>\n<dbg><![CDATA[step <exe> does not fit the script buffer (256 bytes)");
  expect_has(error_entry("step too large", a));
}

TEST_F(engine_error_test, StepWithMoreNodesThanTheTableIsAnErrorOfItsOwn) {
  std::string children;
  // 1600 children of four characters each: little text for so many nodes.
  for (int i = 0; i < 1600; ++i) children += "<a/>";
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\">" + children + "</exe>"));
  expect_error({a});
  expect_has("step <exe> does not fit");
  expect_has(error_entry("step too large", a));
}

TEST_F(engine_error_test, SyntaxErrorBeyondTheFirstLoadIsReported) {
  std::string steps;
  // The 40 steps take 1070 characters, about four times the buffer, so the broken step is not in
  // the first load.
  for (int i = 0; i < 40; ++i) steps += "<exe obj=\"probe\" id=\"" + std::to_string(i) + "\"/>\n";
  std::string a = write("a.xml", script(steps + "<exe obj=probe/>"));
  expect_error({a}, 256);
  // The error surfaces once the step loop reaches it, after the good steps.
  expect_has("<exe obj=\"probe\" id=\"0\"/>\n");
  // The "/>" in front ties the entry to the echo of a good step: no part of the broken step is
  // echoed between them.
  expect_has("/>\n<dbg><![CDATA[XML error 2\n]]></dbg>\n" + error_entry("XML read error", a));
}

TEST_F(engine_error_test, IncludeCycleEndsWithAClearError) {
  std::string a = dir + "/a.xml";
  // The script includes itself. It is stopped when the file would be entered at level 33, and the
  // step before the inc runs each time round.
  write("a.xml", script("<exe obj=\"probe\"/><inc file=\"" + a + "\"/>"));
  expect_error({a});
  expect_has("<dbg><![CDATA[include nesting too deep: " + a + " would be level 33 of at most 32");
  expect_has(error_entry("include nesting too deep", a));
}

TEST_F(engine_error_test, MissingIncludedFileIsNamedByTheErrorEntry) {
  std::string a = write("a.xml", script("<inc file=\"" + dir + "/none.xml\"/>"));
  expect_error({a});
  // The entry names the file that could not be opened, not the script that includes it.
  expect_has(error_entry("file open failed", dir + "/none.xml"));
}

TEST_F(engine_error_test, ErrorInsideAnIncludedScriptNamesTheIncludedFile) {
  // No object of that name is registered. The entry must name b.xml, the script the step stands
  // in, although a.xml is the one that was queued.
  std::string b = write("b.xml", script("<exe obj=\"nobody\"/>"));
  std::string a = write("a.xml", script("<inc file=\"" + b + "\"/>"));
  expect_error({a});
  expect_has(error_entry("obj not found", b));
}

TEST_F(engine_error_test, IncWithoutFileIsAnError) {
  std::string a = write("a.xml", script("<inc/>"));
  std::string b = write("b.xml", script("<exe obj=\"probe\"/>"));
  expect_error({a, b});
  // The inc step is echoed before its missing attribute ends the run, and the entry names the
  // script that holds it.
  expect_has("<inc/>\n<dbg><![CDATA[inc without a file attribute\n]]></dbg>\n" + error_entry("file missing", a));
}

TEST_F(engine_error_test, ErrorEntryHoldsLongCausesWholeAndEscaped) {
  // A long cause with every character that needs care, and a control byte in the file's name as
  // well. XML 1.0 cannot hold such a byte even as a reference, so it is written as the four
  // characters \x01.
  std::string cause = std::string(3000, 'c') + "\"<&>\x01";
  std::string path = write("x\x02.xml", script(""));
  EXPECT_EXIT(
      {
        start();
        engine->add_script(path.c_str());
        engine->load_script(nullptr);
        engine->error(cause.c_str());
      },
      ExitedWithCode(1), "");
  std::string r = result();
  EXPECT_NE(r.find("<chk obj=\"test-engine\"><error cause=\"" + std::string(3000, 'c') +
                   "&quot;&lt;&amp;&gt;\\x01\" file=\"" + dir + "/x\\x02.xml\"/></chk>\n</steps>\n"),
            std::string::npos);
}

TEST_F(engine_error_test, UnopenableResultFileEndsTheRunBeforeAnyScript) {
  // The directory "none" does not exist, so the file cannot be created and start() itself ends the
  // process.
  result_path = dir + "/none/result.xml";
  EXPECT_EXIT(start(), ExitedWithCode(1), "");
  EXPECT_FALSE(std::filesystem::exists(result_path));
}

// What debug_write makes of a text, written between "<dbg><![CDATA[" and
// "\n]]></dbg>\n".
struct clean_case {
  const char* name;
  std::string text;
  std::string written;
};

TEST_F(engine_test, DebugTextsStayWellFormed) {
  // A text may hold "]]>", which would end the section: it is cut after the brackets, and a new
  // section begins with the ">". Control characters and bytes that are not valid UTF-8 become
  // \xNN, each byte for itself, so a surrogate of three bytes gives three escapes. The literal
  // with \x01 is in two pieces because the b after it would otherwise be read as another hex
  // digit.
  const clean_case cases[] = {
      {"plain", "abc", "abc"},
      {"end of CDATA split", "a]]>b", "a]]]]><![CDATA[>b"},
      {"two ends", "]]>]]>", "]]]]><![CDATA[>]]]]><![CDATA[>"},
      {"brackets without end", "]] ] ]>", "]] ] ]>"},
      {"tab, line feed, carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"controls escaped",
       std::string("a\x01"
                   "b\x1f",
                   4) +
           std::string(1, '\0'),
       "a\\x01b\\x1f\\x00"},
      {"two-byte UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"lone lead byte", "a\xc3", "a\\xc3"},
      {"stray continuation", "\x80z", "\\x80z"},
      {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  start();
  // The length is passed along because one of the texts ends in a NUL byte that belongs to it.
  for (const clean_case& c : cases) engine->debug_write(c.text.data(), static_cast<uint32_t>(c.text.size()));
  engine->finish();
  std::string expected;
  for (const clean_case& c : cases) expected += "<dbg><![CDATA[" + c.written + "\n]]></dbg>\n";
  EXPECT_EQ(steps_section(), expected);
}

TEST_F(engine_test, DebugTextsStayWellFormedWhereverTheOddBytesStand) {
  start();
  std::string expected;
  for (size_t k = 0; k < 24; ++k) {
    // Moves the same seven odd bytes through 24 places while the text stays 30 bytes long, so that
    // whatever stretches the writer works in, the bytes fall at different points of them.
    std::string text = std::string(k, 'a') + "\x01]]>\xc3\xa9\xff" + std::string(23 - k, 'b');
    engine->debug_write(text.data(), static_cast<uint32_t>(text.size()));
    expected += "<dbg><![CDATA[" + std::string(k, 'a') + "\\x01]]]]><![CDATA[>\xc3\xa9\\xff" +
                std::string(23 - k, 'b') + "\n]]></dbg>\n";
  }
  engine->finish();
  EXPECT_EQ(steps_section(), expected);
}

TEST_F(engine_test, NothingIsWrittenAfterFinish) {
  start();
  engine->finish();
  std::string closed = result();
  // The document is closed by now: neither a late text nor a second finish() may add anything
  // after the closing tags.
  engine->debug_write("late", 4);
  engine->finish();
  EXPECT_EQ(result(), closed);
}

// The result document on its way to the file: failed writes, scripts whose
// text the document cannot hold as it stands, runs that are stopped.
class result_document_test : public engine_error_test {};

TEST_F(result_document_test, FailedWritesEndTheRunWithTheReasonOnStandardError) {
  std::string a = write("a.xml", script("<exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" id=\"2\"/>"));
  EXPECT_EXIT(
      {
        // The file may grow to 150 bytes: the opening fits, the rest fails.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 150;
        setrlimit(RLIMIT_FSIZE, &limit);
        start();
        add_probe();
        run({a});
      },
      ExitedWithCode(1), "result write failed: " + result_path + ": File too large");
  // The part that fits is kept, up to the limit. expect_error() cannot be used here, as this
  // document has no closing text.
  EXPECT_EQ(result().size(), 150u);
}

TEST_F(result_document_test, ScriptTextsAndNamesAreEchoedAsXmlThatReadsTheSame) {
  // A Latin-1 script: its names cannot be written as they are, its values
  // and texts keep the bytes as \xNN.
  std::string latin = write("latin.xml", script("<exe obj=\"probe\" id=\"1\"><caf\xe9 n\xe9=\"\xe9\">\xe9</caf\xe9></exe>"));
  // Step 3 splits "]]>" over two sections, which read as the text a]]>b. One section cannot hold
  // that, so the echo uses escaped character data. Step 2 stays a section, and step 4, which needs
  // no protection, loses its section.
  std::string cdata = write("cdata.xml", script("<exe obj=\"probe\" id=\"2\"><![CDATA[<no tag> & \"q\"]]></exe>"
                                                "<exe obj=\"probe\" id=\"3\"><![CDATA[a]]]]><![CDATA[>b]]></exe>"
                                                "<exe obj=\"probe\" id=\"4\"><![CDATA[plain]]></exe>"));
  start();
  probe& p = add_probe();
  run({latin, cdata});
  EXPECT_EQ(p.seen, (std::vector<std::string>{"1", "2", "3", "4"}));
  // In names the byte becomes _xe9_, because a backslash cannot stand in an XML name; in values
  // and texts it becomes \xe9.
  EXPECT_EQ(steps_section(), lines({
                                 "<exe obj=\"probe\" id=\"1\"><caf_xe9_ n_xe9_=\"\\xe9\">\\xe9</caf_xe9_></exe>",
                                 "<exe obj=\"probe\" id=\"2\"><![CDATA[<no tag> & \"q\"]]></exe>",
                                 "<exe obj=\"probe\" id=\"3\">a]]&gt;b</exe>",
                                 "<exe obj=\"probe\" id=\"4\">plain</exe>",
                             }));
  // TearDown checks that the document is well-formed.
}

// Step positions: the file offset, line and column of each step's '<'.

// The position of text[offset], counted here from the text itself.
std::string position_in(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Offsets count from 0, lines and columns from 1. In "a\n<x" the '<' has offset 2 and its line
  // starts at 2, so the result is "2:2:1".
  return std::to_string(offset) + ":" + std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

// The positions of every "<exe" in text, in order.
std::vector<std::string> exe_positions(const std::string& text) {
  std::vector<std::string> positions;
  // A plain text search: a script used with it must not have "<exe" inside a comment, a value or a
  // CDATA section.
  for (size_t at = text.find("<exe"); at != std::string::npos; at = text.find("<exe", at + 1)) {
    positions.push_back(position_in(text, at));
  }
  return positions;
}

// Records where each "exe" step it gets stands, as "offset:line:column".
class position_probe : public test_object {
 public:
  // Registers itself as "where", the name the steps in the position tests have to use.
  explicit position_probe(test_engine& engine) : test_object("where"), engine_(engine) {}
  void exe(uint16_t step) override {
    script_position p = engine_.step_position(step);
    seen.push_back(std::to_string(p.offset) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column));
  }
  std::vector<std::string> seen;

 private:
  test_engine& engine_;
};

TEST_F(engine_test, StepPositionsAreTheLinesAndColumnsOfTheFile) {
  // Line feeds inside comments, values (also as references the parser
  // decodes), character data and CDATA sections count; carriage returns
  // do not end a line.
  std::string text =
      "<?xml version=\"1.0\"?>\n<!-- a\nb -->\n<test>\n<steps>\n"
      "<exe obj=\"where\"/>  <exe obj=\"where\"/>\n"
      "\t<exe obj=\"where\" v=\"a&#10;b\nc\">x\ny</exe>\r\n"
      "<!-- \n\n -->   <exe\nobj=\"where\"/><exe obj=\"where\"><![CDATA[\n\n]]></exe>\n"
      "<exe obj=\"where\"/></steps></test>\n";
  start();
  position_probe p(*engine);
  run({write("lines.xml", text)});
  EXPECT_EQ(p.seen, exe_positions(text));
  ASSERT_EQ(p.seen.size(), 6u);
  // The lines before the first step take 22 + 13 + 7 + 8 = 50 bytes, with the comment covering two
  // of the five. The second step stands on the same line, after 18 characters and two blanks:
  // offset 70, column 21.
  EXPECT_EQ(p.seen[0], "50:6:1");
  EXPECT_EQ(p.seen[1], "70:6:21");
  // A tab counts as one column; the + 1 steps over it to the '<'.
  EXPECT_EQ(p.seen[2], position_in(text, text.find("\t<exe") + 1));
}

// Steps of every size with line feeds between and inside them, so that
// reads and compactions cut the text at ever other places: every position
// must be that of the whole file.
TEST_F(engine_test, StepPositionsStayRightAcrossReadOnAndCompaction) {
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
  // Worked out once for all buffer sizes, since a position belongs to the file and must not depend
  // on how it was read.
  std::vector<std::string> expected = exe_positions(text);
  std::string path = write("large.xml", text);
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 4096u, 300u}) {
    SCOPED_TRACE("buffer " + std::to_string(size));
    start(size);
    position_probe p(*engine);
    run({path});
    EXPECT_EQ(p.seen, expected);
    delete engine;
    engine = nullptr;
  }
}

TEST_F(engine_test, StepPositionsInAnIncludedFileAreThoseOfThatFile) {
  std::string inner = "<test>\n  <steps>\n    <exe obj=\"where\"/>\n\n    <exe obj=\"where\"/>\n  </steps>\n</test>\n";
  std::string b = write("b.xml", inner);
  std::string outer = "<test><steps>\n<exe obj=\"where\"/>\n<inc file=\"" + b +
                      "\"/>\n\n\n<exe obj=\"where\"/> <exe obj=\"where\"/>\n</steps></test>\n";
  std::vector<std::string> expected = exe_positions(outer);
  std::vector<std::string> included = exe_positions(inner);
  // The inc follows the first step of the outer script, so the included steps belong after the
  // first entry. The outer steps after it must again be counted in their own file, from where its
  // count stood.
  expected.insert(expected.begin() + 1, included.begin(), included.end());
  start();
  position_probe p(*engine);
  run({write("a.xml", outer)});
  EXPECT_EQ(p.seen, expected);
  EXPECT_EQ(p.seen[1], "21:3:5");
}

// What lies between steps is skipped, not held: blanks, comments and
// processing instructions far larger than the buffer let the steps around
// them run.
TEST_F(engine_test, BlanksCommentsAndInstructionsBetweenStepsAreNotHeld) {
  struct filler {
    const char* name;
    std::string text;
  };
  for (uint32_t size : {SCRIPT_BUFFER_SIZE, 256u}) {
    size_t n = size == SCRIPT_BUFFER_SIZE ? 250000 : 5000;
    // The fillers made of '-' and '?' put the beginning of an end mark at every byte, so the end
    // may be found only at the very last ones. Each filler stands both between the two steps and
    // after the last.
    const filler fillers[] = {
        {"blanks", std::string(n, ' ')},
        {"line feeds and tabs", std::string(n / 2, '\n') + std::string(n / 2, '\t')},
        {"comment", "<!--" + std::string(n, 'c') + "-->"},
        {"comment of dashes", "<!--" + std::string(n, '-') + "-->"},
        {"instruction", "<?note " + std::string(n, '?') + "?>"},
        {"all of them", std::string(n, ' ') + "<!--" + std::string(n, '-') + "-->\n<?p " + std::string(n, 'p') +
                            "?>" + std::string(n, '\n')},
    };
    for (const filler& f : fillers) {
      SCOPED_TRACE(std::string(f.name) + ", buffer " + std::to_string(size));
      std::string path = write("filled.xml", script("<exe obj=\"probe\" id=\"1\"/>" + f.text +
                                                    "<exe obj=\"probe\" id=\"2\"/>" + f.text));
      // An engine error ends the whole process, so each run gets a child of its own. Status 0 is
      // reached only through end_process(0), after run() has returned.
      EXPECT_EXIT(
          {
            start(size);
            add_probe();
            run({path});
            end_process(0);
          },
          ExitedWithCode(0), "");
      EXPECT_EQ(steps_section(), lines({"<exe obj=\"probe\" id=\"1\"/>", "<exe obj=\"probe\" id=\"2\"/>"}));
    }
  }
}

// A script whose text before "steps" fills the node table or the buffer has
// its "test" element: the error says what happened instead.
TEST_F(engine_error_test, TextBeforeTheStepsThatDoesNotFitSaysSo) {
  struct row {
    const char* name;
    std::string header;
    uint32_t size;
  };
  std::string elements;
  for (int i = 0; i < 2000; ++i) elements += "<h/>";
  // The first header runs out of node entries, the second is longer than its 256-byte buffer. The
  // debug entry names both limits in either case, and no step is echoed before it.
  const row rows[] = {
      {"node table", "<header>" + elements + "</header>", SCRIPT_BUFFER_SIZE},
      {"buffer", "<header v=\"" + std::string(400, 'v') + "\"/>", 256},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string a = write("a.xml", "<test>" + r.header + "<steps><exe obj=\"probe\"/></steps></test>");
    expect_error({a}, r.size);
    expect_has("<steps>\n<dbg><![CDATA[text before the steps element does not fit the script buffer (" +
               std::to_string(r.size) + " bytes) and node table (3072 entries)\n]]></dbg>\n" +
               error_entry("XML read error", a));
  }
}

// A script is read to the end of its "test" element. Text that ends inside
// an element, an end tag that closes another element than the open one and
// a NUL byte are load errors where they stand: the steps before them run,
// then the debug entry says what and where, and "XML read error" names the
// file.
TEST_F(engine_error_test, TruncatedScriptRunsTheStepsBeforeTheCutThenFails) {
  // The text is 13 + 25 + 24 = 62 characters long, so it ends at column 63. The start tag of step
  // 2 is whole, but without its end tag the step is neither run nor echoed.
  std::string a = write("cut.xml", "<test><steps><exe obj=\"probe\" id=\"1\"/><exe obj=\"probe\" id=\"2\">");
  expect_error({a});
  expect_has("<steps>\n<exe obj=\"probe\" id=\"1\"/>\n<dbg><![CDATA[XML error: text ends inside <exe> at line 1, column 63\n"
             "]]></dbg>\n" + error_entry("XML read error", a));
}

TEST_F(engine_error_test, BrokenScriptsFailWhereTheyBreakAfterTheStepsBefore) {
  struct row {
    const char* name;
    std::string text;  // after "<test><steps>\n" and two good steps
    std::string debug;
  };
  const std::string good = "<exe obj=\"probe\" id=\"1\"/>\n<exe obj=\"probe\" id=\"2\"/>\n";
  // A cut is reported where the text ends, a wrong end tag where that tag begins. Strings with a
  // NUL byte are given a length, because building them from the literal alone would stop at that
  // byte.
  const row rows[] = {
      {"cut inside a step", "<exe obj=\"probe\" id=\"3\">x", "text ends inside <exe> at line 4, column 26"},
      {"cut inside a start tag", "<exe obj=\"probe\" id=\"3", "text ends inside <exe> at line 4, column 23"},
      {"cut between steps", "  ", "text ends inside <steps> at line 4, column 3"},
      {"cut after the steps", "</steps>\n", "text ends inside <test> at line 5, column 1"},
      {"cut after an element after the steps", "</steps><tail/>", "text ends inside <test> at line 4, column 16"},
      {"child never closed", "<exe obj=\"probe\" id=\"3\"><a>\n</exe><exe obj=\"probe\" id=\"4\"/></steps></test>",
       "</exe> at line 5, column 1 does not close <a>"},
      {"steps closed by another name", "</step></test>", "</step> at line 4, column 1 does not close <steps>"},
      {"NUL byte", std::string("<exe obj=\"probe\" id=\"3\"/>\n  \0", 30) + "<exe obj=\"probe\" id=\"4\"/></steps></test>",
       "NUL byte at line 5, column 3"},
      {"NUL byte after the steps", std::string("</steps>\0</test>", 16), "NUL byte at line 4, column 9"},
      {"syntax error", "<exe obj=probe/></steps></test>", "XML error 2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string a = write("broken.xml", "<test><steps>\n" + good + r.text);
    expect_error({a});
    // A row whose step 3 is complete before the break must have run and echoed it. One that is cut
    // or badly closed inside step 3 must not.
    std::string ran = r.text.find("id=\"3\"/>") != std::string::npos ? "<exe obj=\"probe\" id=\"3\"/>\n" : "";
    expect_has("<steps>\n" + good + ran + "<dbg><![CDATA[" +
               (r.debug == "XML error 2" ? r.debug : "XML error: " + r.debug) + "\n]]></dbg>\n" +
               error_entry("XML read error", a));
  }
}

// Far beyond the first read, every step before the break runs first.
TEST_F(engine_error_test, BreaksInLargeScriptsFailAfterEveryStepBeforeThem) {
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
    // The same steps follow the break once more. The debug entry must come directly after the
    // first 19999, so none of those later steps may have run.
    std::string a = write("large.xml", "<test><steps>\n" + steps + r.breaking + "\n" + steps + "</steps></test>\n");
    expect_error({a});
    expect_has("<exe obj=\"probe\" id=\"19999\"/>\n<dbg><![CDATA[" + r.debug + "\n]]></dbg>\n" +
               error_entry("XML read error", a));
  }
}

TEST_F(engine_error_test, BrokenIncludedScriptNamesTheIncludedFile) {
  // The steps element is closed but test is not: 13 + 25 + 8 = 46 characters, so the text ends at
  // column 47. Step b still runs, and the error names b.xml and not the script that includes it.
  std::string b = write("b.xml", "<test><steps><exe obj=\"probe\" id=\"b\"/></steps>");
  std::string a = write("a.xml", script("<inc file=\"" + b + "\"/><exe obj=\"probe\" id=\"a\"/>"));
  expect_error({a});
  expect_has("<exe obj=\"probe\" id=\"b\"/>\n<dbg><![CDATA[XML error: text ends inside <test> at line 1, column 47\n"
             "]]></dbg>\n" + error_entry("XML read error", b));
}

}  // namespace
