// The events the engine raises to its listeners: each once, in the order of
// the run, with their data; a listener that does not follow the steps gets
// none of theirs. Runs that end the process run inside EXPECT_EXIT; their
// listener writes each event into a file as it comes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/object.h"
#include "engine/process.h"
#include "host/trace.h"
#include "reports/run_listener.h"
#include "tests/support/engine_fixture.h"

namespace {

using ::testing::ExitedWithCode;

const char* outcome_name(script_outcome outcome) {
  switch (outcome) {
    case SCRIPT_PASSED:
      return "passed";
    case SCRIPT_FAILED:
      return "failed";
    default:
      return "other";
  }
}

const char* ending_name(run_ending ending) {
  switch (ending) {
    case RUN_COMPLETED:
      return "completed";
    case RUN_FAILED:
      return "failed";
    case RUN_ASSERTED:
      return "asserted";
    case RUN_CUT_SHORT:
      return "cut short";
    default:
      return "going";
  }
}

// One line per event (a failure's text on the lines after its own), the
// test's folder shown as "D"; appended to path at each event when a path is
// given, so that a run that ends the process leaves them.
class recording_listener : public run_listener {
 public:
  recording_listener(std::string dir, bool steps, std::string path = "")
      : dir_(std::move(dir)), steps_(steps), path_(std::move(path)) {}

  bool follows_steps() const override { return steps_; }
  bool follows_checks() const override { return steps_; }
  void run_started(const char* const*, uint32_t count) override { add("run_started " + std::to_string(count)); }
  void script_started(uint32_t index, const char* path) override {
    add("script_started " + std::to_string(index) + " " + path);
  }
  void step_echoed(const echoed_step& s) override {
    add(std::string("step ") + s.tag + " " + (s.obj ? s.obj : "-") + " " + (s.file ? s.file : "-") + " " +
        std::string(s.xml, s.length));
  }
  void object_added(const char* name, const char* colour) override {
    add(std::string("object ") + name + " " + colour);
  }
  void debug_entry(const char* text, uint32_t length) override { add("dbg " + std::string(text, length)); }
  void check_passed(const checked_call& c) override {
    add(std::string("check_passed ") + c.object + " " + c.operation + (c.expected || c.actual ? " (data)" : ""));
  }
  void check_failed(const checked_call& c) override {
    add(std::string("check_failed ") + c.object + " " + c.operation + "\n  expected " + c.expected + "\n  actual " +
        std::string(c.actual, c.actual_length));
  }
  void error(const run_failure& f) override {
    add("error " + std::to_string(f.kind) + " " + f.cause + " at " + f.file + ":" + std::to_string(f.line) + ":" +
        std::to_string(f.column) + " script " + f.script + (f.in_document ? " in document" : "") + "\n" + f.text);
  }
  void warning(const run_failure& f) override { add(std::string("warning\n") + f.text); }
  void output_failed(const output_failure& f) override {
    add(std::string("output_failed ") + f.cause + " " + f.path + (f.ends_run ? " ends run" : ""));
  }
  void script_ended(uint32_t index, const char* path, script_outcome outcome) override {
    add("script_ended " + std::to_string(index) + " " + path + " " + outcome_name(outcome));
  }
  void result_closed(const char* path, int error) override {
    add(std::string("result_closed ") + path + " " + std::to_string(error));
    if (fail_output_) {
      output_failure f;
      f.cause = "page write failed";
      f.what = "trace page";
      f.path = "p.html";
      f.error = ENOSPC;
      tell_output_failure(f);
    }
  }
  void run_ended(run_ending ending, int status) override {
    add(std::string("run_ended ") + ending_name(ending) + " " + std::to_string(status));
  }

  // Its own output fails when the document is closed.
  void fail_output() { fail_output_ = true; }

  std::string events;

 private:
  void add(std::string line) {
    for (size_t at = line.find(dir_); !dir_.empty() && at != std::string::npos; at = line.find(dir_, at)) {
      line.replace(at, dir_.size(), "D");
    }
    events += line + "\n";
    if (path_.empty()) return;
    FILE* out = fopen(path_.c_str(), "a");
    fputs((line + "\n").c_str(), out);
    fclose(out);
  }

  std::string dir_;
  bool steps_;
  std::string path_;
  bool fail_output_ = false;
};

// On each "exe" step: "event" asks watch_event for it, "trace" writes a
// trace line, "exit" ends the code under test with that status, "end" ends
// the process with it.
class actor : public test_object {
 public:
  actor() : test_object("actor") {}
  void exe(uint16_t step) override {
    const xml_io& doc = *current_engine->script_doc();
    std::string event = probe::text_of(doc.attribute(step, "event"));
    std::string trace = probe::text_of(doc.attribute(step, "trace"));
    const char* exit_status = doc.attribute(step, "exit");
    const char* end_status = doc.attribute(step, "end");
    if (!trace.empty()) trace_print("%s", trace.c_str());
    if (exit_status) trace_exit(atoi(exit_status));
    if (end_status) end_process(atoi(end_status));
    if (!event.empty()) watch_event(event.c_str());
  }
};

// A double "dbl" that expects the call Op with its step's "v": a step of
// another "v" is offered to the engine as updated, with the call that came.
class updating_double : public test_object {
 public:
  updating_double() : test_object("dbl") {}
  void exe(uint16_t step) override {
    std::string v = probe::text_of(current_engine->script_doc()->attribute(step, "v"));
    uint16_t check = current_engine->next_check("dbl");
    const xml_io& doc = *current_engine->script_doc();
    uint16_t call = check == XML_NONE ? XML_NONE : doc.first_child(XML_ELEMENT, check);
    if (call != XML_NONE && v == probe::text_of(doc.attribute(call, "v"))) {
      current_engine->check_passed("dbl", "Op");
      return;
    }
    std::string record = "<chk obj=\"dbl\"><Op v=\"" + v + "\"/></chk>";
    if (call != XML_NONE && current_engine->updates_steps() &&
        current_engine->step_updated("dbl", "Op", record.data(), uint32_t(record.size()), record.data(),
                                     uint32_t(record.size()))) {
      return;
    }
    current_engine->check_failed("check failed", "dbl", "Op", record.data(), uint32_t(record.size()));
  }
};

class RunEvents : public engine_fixture {
 protected:
  // An engine with the listener, the scripts queued, the run started and
  // the document open.
  void start_with(run_listener& listener, const std::vector<std::string>& paths) {
    buffer.assign(SCRIPT_BUFFER_SIZE, 0);
    engine = new test_engine(buffer.data(), SCRIPT_BUFFER_SIZE);
    engine->add_listener(&listener);
    for (const std::string& p : paths) engine->add_script(queued.emplace_back(p).c_str());
    engine->open(result_path.c_str());
  }
  // The events a run that ends the process left in the file.
  std::string events_written() const { return file_text(events_path()); }
  std::string events_path() const { return dir + "/events.txt"; }
};

TEST_F(RunEvents, EveryEventReachesTheListenersThatFollowIt) {
  std::string inner = write("inner.xml", script("<exe obj=\"probe\" id=\"2\"/>"));
  std::string a = write("a.xml", script("<exe obj=\"actor\" event=\"Ev\"/><chk obj=\"test_watch\"><Ev/></chk>"
                                        "<inc file=\"" + inner + "\"/>"));
  recording_listener all(dir, true);
  recording_listener outline(dir, false);
  start_with(all, {a});
  engine->add_listener(&outline);
  test_watch watch;
  actor actor;
  add_probe("probe");
  debug_print("a]]>b");
  engine->run();
  engine->finish();
  EXPECT_EQ(all.events,
            "run_started 1\n"
            "object test_watch 9090b0\n"
            "object actor 9090f0\n"
            "object probe 90b090\n"
            "dbg a]]>b\n"
            "script_started 0 D/a.xml\n"
            "step exe actor - <exe obj=\"actor\" event=\"Ev\"/>\n"
            "step chk test_watch - <chk obj=\"test_watch\"><Ev/></chk>\n"
            "check_passed test_watch Ev\n"
            "step inc - D/inner.xml <inc file=\"D/inner.xml\"/>\n"
            "step exe probe - <exe obj=\"probe\" id=\"2\"/>\n"
            "script_ended 0 D/a.xml passed\n"
            "result_closed D/result.xml 0\n");
  EXPECT_EQ(outline.events,
            "object test_watch 9090b0\n"
            "object actor 9090f0\n"
            "object probe 90b090\n"
            "script_started 0 D/a.xml\n"
            "script_ended 0 D/a.xml passed\n"
            "result_closed D/result.xml 0\n");
}

// The actual call reaches the listeners as data, and the diagnostic's
// "actual:" is made from it.
TEST_F(RunEvents, AFailedCheckCarriesTheExpectedStepAndTheActualCall) {
  std::string a = write("a.xml", script("<exe obj=\"actor\" event=\"Ev\"/>\n<chk obj=\"test_watch\"><Other/></chk>"));
  EXPECT_EXIT(
      {
        recording_listener listener(dir, false, events_path());
        start_with(listener, {a});
        test_watch watch;
        actor actor;
        engine->run();
      },
      ExitedWithCode(1), "");
  EXPECT_EQ(events_written(),
            "run_started 1\n"
            "object test_watch 9090b0\n"
            "object actor 9090f0\n"
            "script_started 0 D/a.xml\n"
            "check_failed test_watch Ev\n"
            "  expected <chk obj=\"test_watch\"><Other/></chk>\n"
            "  actual <chk obj=\"test_watch\"><Ev/></chk>\n"
            "error 0 chk failed at D/a.xml:2:1 script D/a.xml in document\n"
            "D/a.xml:2:1: error: chk failed\n"
            "  expected: <chk obj=\"test_watch\"><Other/></chk>\n"
            "  actual:   <chk obj=\"test_watch\"><Ev/></chk>\n"
            "  while running <exe obj=\"actor\"> at D/a.xml:1:14\n"
            "script_ended 0 D/a.xml failed\n"
            "result_closed D/result.xml 0\n"
            "run_ended failed 1\n");
}

TEST_F(RunEvents, TheCodeUnderTestEndingTheRunFailsTheRunningScript) {
  std::string a = write("a.xml", script("<exe obj=\"probe\"/>"));
  std::string b = write("b.xml", script("<exe obj=\"actor\" trace=\"unhandled state (0)\" exit=\"1\"/>"));
  EXPECT_EXIT(
      {
        recording_listener listener(dir, false, events_path());
        start_with(listener, {a, b});
        add_probe("probe");
        actor actor;
        engine->run();
      },
      ExitedWithCode(1), "");
  std::string events = events_written();
  EXPECT_NE(events.find("script_ended 0 D/a.xml passed\n"
                        "script_started 1 D/b.xml\n"
                        "error 1 the code under test cannot continue at D/b.xml:1:14 script D/b.xml\n"
                        "D/b.xml:1:14: error: the code under test cannot continue\n"
                        "  last trace: unhandled state (0)\n"
                        "  while running <exe obj=\"actor\"> at D/b.xml:1:14\n"
                        "script_ended 1 D/b.xml failed\n"
                        "result_closed D/result.xml 0\n"
                        "run_ended failed 1\n"),
            std::string::npos)
      << events;
}

// The process may end without a failure before (a double's own end, say):
// the running script fails with a status other than 0 and passes with 0.
TEST_F(RunEvents, AnEndWithoutAFailureStillSaysWhatHappened) {
  struct row {
    int status;
    const char* events;
  };
  const row rows[] = {
      {1,
       "script_started 0 D/a.xml\n"
       "error 3 the run ended with status 1 at D/a.xml:0:0 script \n"
       "D/a.xml: error: the run ended with status 1\n"
       "last debug entry: before the end\n"
       "script_ended 0 D/a.xml failed\n"
       "run_ended failed 1\n"},
      {0,
       "script_started 0 D/a.xml\n"
       "script_ended 0 D/a.xml passed\n"
       "run_ended cut short 0\n"},
  };
  for (const row& r : rows) {
    std::string a = write("a.xml", script("<exe obj=\"actor\" trace=\"before the end\" end=\"" +
                                          std::to_string(r.status) + "\"/>"));
    std::remove(events_path().c_str());
    EXPECT_EXIT(
        {
          recording_listener listener(dir, false, events_path());
          start_with(listener, {a, a});
          actor actor;
          engine->run();
        },
        ExitedWithCode(r.status), "");
    std::string events = events_written();
    EXPECT_NE(events.find(r.events), std::string::npos) << "status " << r.status << "\n" << events;
  }
}

// An output that fails once the run has ended is an error of the runner:
// told to every listener, and the run ends with status 1 instead of 0.
TEST_F(RunEvents, AnOutputFailingAfterTheRunTurnsStatusZeroIntoOne) {
  std::string a = write("a.xml", script("<exe obj=\"probe\"/>"));
  EXPECT_EXIT(
      {
        recording_listener listener(dir, false, events_path());
        listener.fail_output();
        start_with(listener, {a});
        add_probe("probe");
        engine->run();
        engine->finish();
        end_process(0);
      },
      ExitedWithCode(1), "");
  EXPECT_NE(events_written().find("script_ended 0 D/a.xml passed\n"
                                  "result_closed D/result.xml 0\n"
                                  "output_failed page write failed p.html\n"
                                  "run_ended completed 0\n"),
            std::string::npos)
      << events_written();
}

// Under -update a step taken from the call that came is still a failed
// check to the listeners and fails its script; the run goes on, and fails
// at that step when it ends, after the scripts that pass.
TEST_F(RunEvents, AnUpdatedStepFailsItsScriptAndTheRunWhenItEnds) {
  std::string a = write("a.xml", script("<exe obj=\"dbl\" v=\"2\"/>\n<chk obj=\"dbl\"><Op v=\"1\"/></chk>"));
  std::string b = write("b.xml", script("<exe obj=\"probe\"/>"));
  EXPECT_EXIT(
      {
        recording_listener listener(dir, false, events_path());
        start_with(listener, {a, b});
        script_update update(fopen((dir + "/update.txt").c_str(), "w"), {});
        engine->set_update(&update);
        updating_double dbl;
        add_probe("probe");
        engine->run();
        engine->finish();
        end_process(0);
      },
      ExitedWithCode(1), "");
  std::string events = events_written();
  EXPECT_NE(events.find("script_started 0 D/a.xml\n"
                        "check_failed dbl Op\n"
                        "  expected <chk obj=\"dbl\"><Op v=\"1\"/></chk>\n"
                        "  actual <chk obj=\"dbl\"><Op v=\"2\"/></chk>\n"
                        "script_ended 0 D/a.xml failed\n"
                        "script_started 1 D/b.xml\n"
                        "error 0 check failed at D/a.xml:2:1 script D/a.xml in document\n"
                        "D/a.xml:2:1: error: check failed\n"
                        "  1 step was updated from the calls that came; the run fails until the .new scripts "
                        "replace the scripts\n"
                        "script_ended 1 D/b.xml passed\n"
                        "result_closed D/result.xml 0\n"
                        "run_ended failed 0\n"),
            std::string::npos)
      << events;
  EXPECT_EQ(file_text(a + ".new"), script("<exe obj=\"dbl\" v=\"2\"/>\n<chk obj=\"dbl\"><Op v=\"2\"/></chk>"));
  std::string result = file_text(result_path);
  EXPECT_NE(result.find("<dbg><![CDATA[step updated: " + a + ":2:1\n]]></dbg>\n<exe obj=\"probe\"/>\n"
                        "<chk obj=\"test-engine\"><error cause=\"check failed\" file=\"" + a + "\"/></chk>\n</steps>"),
            std::string::npos)
      << result;
}

}  // namespace
