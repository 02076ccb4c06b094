/*
 * Tests named test objects: registration by constructor and destructor, lookup, name order, and
 * the assertions that guard the registry. The plain tests work without an engine, where failures
 * go to standard error. Those on the engine fixture load a script and stand on its first step, so
 * that a watch event or an ASSERT is checked against the step after it. Cases that end the process
 * run in a child, and the parent inspects the exit status and the document.
 */
#include "engine/object.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "tests/support/engine_fixture.h"

namespace {

using ::testing::ExitedWithCode;

// The smallest concrete test object: it ignores its steps, so just the name and the registration
// are under test.
class named : public test_object {
 public:
  explicit named(const char* name) : test_object(name) {}
  void exe(uint16_t) override {}
};

TEST(TestObject, RegisteredObjectsAreFoundByTheirExactName) {
  std::string longest(TEST_OBJECT_NAME_MAX, 'n');
  named a("alpha");
  named upper("Alpha");
  named full(longest.c_str());
  EXPECT_EQ(find_object("alpha"), &a);
  EXPECT_EQ(find_object("Alpha"), &upper);
  EXPECT_EQ(find_object(longest.c_str()), &full);
  EXPECT_STREQ(full.name(), longest.c_str());
  // Neither a prefix nor another letter case matches, and a null name finds nothing.
  EXPECT_EQ(find_object("alph"), nullptr);
  EXPECT_EQ(find_object("ALPHA"), nullptr);
  EXPECT_EQ(find_object(nullptr), nullptr);
  {
    named gone("gone");
    EXPECT_EQ(find_object("gone"), &gone);
  }
  // Leaving the scope ran the destructor, which took the name out of the registry.
  EXPECT_EQ(find_object("gone"), nullptr);
}

TEST(TestObject, ObjectWithoutNameIsNotRegisteredAndItsDestructionIsBtreeGet) {
  named a("a");
  btree* root = object_registry;
  // The object is built in raw storage so that no destructor runs by itself at the end of the
  // test. Destroying an unregistered object is an assertion that ends the process, so the call is
  // made in the child alone.
  alignas(named) unsigned char storage[sizeof(named)];
  named* unnamed = new (storage) named(nullptr);
  EXPECT_EQ(object_registry, root);
  EXPECT_STREQ(unnamed->name(), "");
  EXPECT_EXIT(unnamed->~named(), ExitedWithCode(1), "ASSERT: btree-get");
}

struct order_case {
  const char* a;
  const char* b;
  int sign;  // of the order of b relative to a
};

// Reduces an order to -1, 0 or 1, because just the sign of a comparison is tested, not its size.
int sign(int order) { return (order > 0) - (order < 0); }

// A positive result means the key sorts after the object's own name. The row "z" against
// "\xc3\xa9" decides the signedness: 0xc3 is 195 as an unsigned byte, above 'z' at 122, but would
// be negative as a signed one.
TEST(TestObject, NamesAreOrderedByteWiseAsUnsignedBytes) {
  const order_case cases[] = {
      {"a", "b", 1},  {"b", "a", -1}, {"a", "a", 0},        {"ab", "a", -1},
      {"a", "ab", 1}, {"Z", "a", 1},  {"z", "\xc3\xa9", 1}, {"", "a", 1},
  };
  for (const order_case& c : cases) {
    named a(c.a);
    EXPECT_EQ(sign(a.compare_key(c.b)), c.sign) << "'" << c.a << "' and key '" << c.b << "'";
    // A second object with an equal name would trip the btree-put assertion, so equal pairs are
    // compared by key alone.
    if (c.sign == 0) continue;
    named b(c.b);
    EXPECT_EQ(sign(a.compare(&b)), c.sign) << "'" << c.a << "' and '" << c.b << "'";
  }
}

struct equal_case {
  const char* a;
  const char* b;
  bool equal;
};

// Null equals null but not the empty string.
TEST(TestObject, TextEqualIsNullSafe) {
  const char* same = "same";
  const equal_case cases[] = {
      {nullptr, nullptr, true}, {nullptr, "", false},  {"", nullptr, false}, {same, same, true},
      {"abc", "abc", true},     {"abc", "abd", false}, {"abc", "ab", false}, {"", "", true},
  };
  for (const equal_case& c : cases) {
    EXPECT_EQ(text_equal(c.a, c.b), c.equal) << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");
  }
}

TEST(TestObject, AssertWithoutEngineGoesToStandardError) {
  EXPECT_EXIT(ASSERT("broken"), ExitedWithCode(1), "ASSERT: broken");
}

TEST(TestObject, SecondObjectWithTheSameNameIsTheAssertionBtreePut) {
  named a("twice");
  EXPECT_EXIT(named("twice"), ExitedWithCode(1), "ASSERT: btree-put");
}

// One character over the limit. With no engine the message goes to standard error;
// NameTooLongIsATestError covers the same case with one.
TEST(TestObject, NameTooLongWithoutEngineEndsTheProcess) {
  std::string name(TEST_OBJECT_NAME_MAX + 1, 'n');
  EXPECT_EXIT(named(name.c_str()), ExitedWithCode(1), "object name too long: " + name);
}

class TestObjectEngine : public engine_fixture {
 protected:
  // Loads a script of these steps and moves the engine onto its first step.
  void load(const std::string& steps) {
    // The path is stored in queued instead of a temporary, so the pointer handed to add_script
    // does not dangle after this statement.
    start();
    engine->add_script(queued.emplace_back(write("s.xml", script(steps))).c_str());
    engine->load_script(nullptr);
    engine->advance();
  }
};

struct number_case {
  const char* attribute;
  long value;
};

// The prefix picks the base: "0x1f" is 31 and "017" is 1 * 8 + 7 = 15. Reading stops at the first
// character that does not fit, so "12ab" gives 12. A missing attribute and one without a number
// both give 0, and a caller cannot tell them apart.
TEST_F(TestObjectEngine, AttributeNumberDetectsTheBase) {
  load("<exe obj=\"x\" dec=\"10\" hex=\"0x1f\" oct=\"017\" neg=\"-5\" junk=\"z9\" lead=\"12ab\"/>");
  const number_case cases[] = {{"dec", 10}, {"hex", 31},  {"oct", 15}, {"neg", -5},
                               {"junk", 0}, {"lead", 12}, {"none", 0}};
  for (const number_case& c : cases)
    EXPECT_EQ(attribute_number(engine->current_step(), c.attribute), c.value) << c.attribute;
}

TEST_F(TestObjectEngine, WatchEventReturnsWhenTheNextStepExpectsIt) {
  test_watch watch;
  load("<exe obj=\"x\"/><chk obj=\"test_watch\"><_SOCKET/></chk><exe obj=\"x\" id=\"after\"/>");
  // Consumes the check, so the advance below lands on the step after it.
  watch_event("_SOCKET");
  engine->advance();
  EXPECT_STREQ(engine->script_doc()->attribute(engine->current_step(), "id"), "after");
}

TEST_F(TestObjectEngine, WatchEventOfAnotherEventIsChkFailed) {
  test_watch watch;
  EXPECT_EXIT(
      {
        load("<exe obj=\"x\"/><chk obj=\"test_watch\"><_SOCKET/></chk>");
        watch_event("_SOCKET_PROVIDER");
      },
      ExitedWithCode(1), "");
  // The script's own step is echoed first, then the check that was wanted, then the error entry.
  EXPECT_NE(result().find("<chk obj=\"test_watch\"><_SOCKET/></chk>\n"
                          "<dbg><![CDATA[<chk obj=\"test_watch\"><_SOCKET_PROVIDER/></chk>\n]]></dbg>\n"
                          "<chk obj=\"test-engine\"><error cause=\"chk failed\" file=\"" +
                          dir + "/s.xml\"/></chk>\n</steps>"),
            std::string::npos)
      << result();
}

// An assertion the script expects counts as success: the process ends with status 0 and a complete
// document, and the step after the check is not run.
TEST_F(TestObjectEngine, ExpectedAssertionEndsTheRunWithStatusZero) {
  test_watch watch;
  EXPECT_EXIT(
      {
        load("<exe obj=\"x\"/><chk obj=\"test_watch\"><ASSERT/></chk><exe obj=\"x\" id=\"never\"/>");
        ASSERT("invariant");
      },
      ExitedWithCode(0), "");
  std::string r = result();
  EXPECT_NE(r.find("<exe obj=\"x\"/>\n<dbg><![CDATA[ASSERT: invariant\n]]></dbg>\n"
                   "<chk obj=\"test_watch\"><ASSERT/></chk>\n</steps>\n<objects>\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("never"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - (sizeof DOCUMENT_CLOSING - 1)), DOCUMENT_CLOSING);
}

TEST_F(TestObjectEngine, UnexpectedAssertionIsChkFailed) {
  test_watch watch;
  EXPECT_EXIT(
      {
        load("<exe obj=\"x\"/><exe obj=\"x\" id=\"2\"/>");
        ASSERT("invariant");
      },
      ExitedWithCode(1), "");
  // The assertion text comes first, then step 2, consumed and echoed in the search for a check,
  // then the check that was wanted.
  EXPECT_NE(result().find("<dbg><![CDATA[ASSERT: invariant\n]]></dbg>\n<exe obj=\"x\" id=\"2\"/>\n"
                          "<dbg><![CDATA[<chk obj=\"test_watch\"><ASSERT/></chk>\n]]></dbg>\n"
                          "<chk obj=\"test-engine\"><error cause=\"chk failed\""),
            std::string::npos)
      << result();
}

TEST_F(TestObjectEngine, NameTooLongIsATestError) {
  std::string name(TEST_OBJECT_NAME_MAX + 1, 'n');
  EXPECT_EXIT(
      {
        load("<exe obj=\"x\"/>");
        named too_long(name.c_str());
      },
      ExitedWithCode(1), "");
  EXPECT_NE(result().find(
                "<dbg><![CDATA[object name too long: " + name +
                " (at most 32 characters)\n]]></dbg>\n<chk obj=\"test-engine\"><error cause=\"object name too long\""),
            std::string::npos)
      << result();
}

TEST_F(TestObjectEngine, ObjectsBuiltWhileTheEngineExistsAreAnnounced) {
  // Built before the engine, so it gets no entry: in the objects list "after" follows the engine
  // directly.
  named before("before");
  start();
  named after("after");
  engine->finish();
  std::string r = result();
  EXPECT_NE(r.find("<obj name=\"test-engine\" color=\"ff0000\"/>\n<obj name=\"after\" color=\"9090b0\"/></objects>"),
            std::string::npos)
      << r;
}

}  // namespace
