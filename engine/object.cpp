// Test objects and their registry, and the checks of "test_watch" events.
#include "engine/object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine_api.h"
#include "engine/process.h"
#include "reports/terminal_text.h"

// Keeps live test objects in one binary tree ordered by name, which construction extends,
// destruction shrinks and lookup and listing read. Every insertion or removal hands back a root
// that must replace this one before the next access. The watch events and attribute helpers below
// work instead on the script step the engine stands on.
btree* object_registry = nullptr;

test_object::test_object(const char* name) {
  name_[0] = 0;
  if (!name) return;
  size_t length = strlen(name);
  if (length > TEST_OBJECT_NAME_MAX) {
    if (current_engine) {
      debug_print("object name too long: %s (at most %u characters)", name, TEST_OBJECT_NAME_MAX);
      current_engine->error("object name too long");
    }
    fprintf(stderr, "Error: object name too long: %s\n", terminal_text(name).c_str());
    end_process(1);
  }
  // The name must be in place before the insertion, because the tree orders nodes by comparing it.
  memcpy(name_, name, length + 1);
  btree_result put = btree_put(object_registry, this);
  // Scripts expect these assertion texts byte for byte.
  if (put.status != btree_status::done) ASSERT("btree-put");
  object_registry = put.root;
  if (current_engine) current_engine->add_object(name_);
}

test_object::~test_object() {
  btree_result removed = btree_remove(object_registry, this);
  if (removed.status != btree_status::done) ASSERT("btree-get");
  object_registry = removed.root;
}

int test_object::compare(const btree* other) const {
  return compare_key(static_cast<const test_object*>(other)->name_);
}

// strcmp's order, compared inline: object names are short.
int test_object::compare_key(const char* key) const {
  const char* name = name_;
  while (*key != 0 && *key == *name) ++key, ++name;
  return static_cast<unsigned char>(*key) - static_cast<unsigned char>(*name);
}

test_object* find_object(const char* name) {
  if (!name) return nullptr;
  return static_cast<test_object*>(btree_find(object_registry, name));
}

namespace {

// In-order walk, so names come out sorted. Counting goes on past capacity: three objects with room
// for two store two names and return 3.
void collect_names(const btree* node, const char** names, uint32_t capacity, uint32_t* count) {
  if (!node) return;
  collect_names(node->left, names, capacity, count);
  if (*count < capacity) names[*count] = static_cast<const test_object*>(node)->name();
  ++*count;
  collect_names(node->right, names, capacity, count);
}

}  // namespace

uint32_t object_names(const char** names, uint32_t capacity) {
  uint32_t count = 0;
  collect_names(object_registry, names, capacity, &count);
  return count;
}

void watch_event(const char* event) {
  if (!current_engine) return;
  // This consumes a step even when it does not match.
  uint16_t step = current_engine->next_check("test_watch");
  if (step != XML_NONE && current_engine->script_doc()->child_element(step, event) != XML_NONE) {
    current_engine->check_passed("test_watch", event);
    return;
  }
  std::string record = std::string("<chk obj=\"test_watch\"><") + event + "/></chk>";
  current_engine->check_failed("chk failed", "test_watch", event, record.data(), static_cast<uint32_t>(record.size()));
}

bool text_equal(const char* a, const char* b) {
  // Also makes two null texts equal; a single null equals nothing.
  if (a == b) return true;
  if (!a || !b) return false;
  return xml_same_text(a, b);
}

long attribute_number(uint16_t element, const char* name) {
  if (!current_engine) return 0;
  const char* value = current_engine->script_doc()->attribute(element, name);
  // Base 0 reads "0x10" as 16 and "010" as 8; a missing attribute and text without a number both
  // give 0.
  return value ? strtol(value, nullptr, 0) : 0;
}
