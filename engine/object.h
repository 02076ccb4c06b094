// Base of every scriptable object: a named node of the global registry
// through which "exe" steps find their object. Also the check of "test_watch"
// events, and null-safe text equality.
#pragma once
#include <cstdint>

#include "foundation/btree.h"
#include "host/trace.h"

constexpr unsigned TEST_OBJECT_NAME_MAX = 32;

// Registered from the end of its construction to the start of its destruction.
class test_object : public btree {
 public:
  // With a name: copied, registered, and announced when the engine exists.
  // Without one (null): neither registered nor announced. A name longer than
  // TEST_OBJECT_NAME_MAX is a test error ("object name too long").
  explicit test_object(const char* name = nullptr);
  ~test_object() override;

  int compare(const btree* other) const override;
  int compare_key(const char* key) const override;
  // Handles an "exe" step addressed to this object (index in script_doc()).
  virtual void exe(uint16_t step) = 0;
  // Its kind of double in the doubles' vocabulary; null: its name.
  virtual const char* kind() const { return nullptr; }

  const char* name() const { return name_; }

 private:
  char name_[TEST_OBJECT_NAME_MAX + 1];
};

// Root of the tree of registered test objects, ordered by name.
extern btree* object_registry;

// The registered object of that name, or null.
test_object* find_object(const char* name);

// The number of registered objects; the names of the first capacity of them,
// in name order, go to names.
uint32_t object_names(const char** names, uint32_t capacity);

// The object whose checks watch_event asks for; "exe" steps do nothing.
class test_watch : public test_object {
 public:
  test_watch() : test_object("test_watch") {}
  void exe(uint16_t) override {}
};

// Requires the next step to be a "chk" of "test_watch" with a child element
// named event; otherwise "chk failed".
void watch_event(const char* event);

// True for the same pointer (both null included) or byte-wise equal texts.
bool text_equal(const char* a, const char* b);

// Number attribute as strtol with base 0; a missing attribute reads as 0.
long attribute_number(uint16_t element, const char* name);
