/*
 * Walks the queued scripts step by step without running them and reports what would fail in a run
 * or be ignored by it, judged against the vocabulary tables. One checker takes all the scripts in
 * order, so the objects made, the end of the run and the error count carry over from one script to
 * the next. check_file pulls steps from a script_reader, check_step sorts them by tag, and an inc
 * step leads back into check_file one level deeper. make_objects records what later steps may
 * name. Findings end in emit, whose error count decides the returned status.
 */
#include "engine/script_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "doubles/vocabulary.h"
#include "engine/engine.h"
#include "engine/object.h"
#include "engine/script_reader.h"
#include "engine/step_data.h"
#include "reports/diagnostic_output.h"
#include "reports/terminal_colour.h"
#include "reports/terminal_text.h"

namespace {

namespace v = vocabulary;

// Used for suggestions only; check_step compares the tags itself, so a new kind of step has to be
// added in both places.
const char* const STEP_TAGS[] = {"exe", "chk", "inc"};
const char* const OBJ[] = {"obj"};
const char* const FILE_ATTRIBUTE[] = {"file"};

// Edits (insertions, deletions, substitutions) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough: after pass i, row[j] is the distance from the first i
  // letters of a to the first j letters of b. The start row stands for an empty a, which needs j
  // insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which row itself no longer holds once that place
    // has been overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are deleting a letter of a, inserting one of b, and replacing or keeping
      // one. For "ex" against "exe" the row goes from 0 1 2 3 to 1 0 1 2 and then 2 1 0 1, so the
      // distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest of the candidates when it is close enough to be a slip: one
// edit in a short name, two in a longer one, or the same letters in
// another case. Null when none is.
template <class range>
const char* closest(const char* name, const range& candidates) {
  std::string given(name);
  std::string lowered = given;
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const char* best = nullptr;
  // An exclusive limit: 2 admits one edit for names under five bytes, 3 admits two edits for the
  // others.
  size_t best_distance = given.size() < 5 ? 2 : 3;
  for (const char* candidate : candidates) {
    std::string other(candidate);
    std::string other_lowered = other;
    for (char& c : other_lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Case is forgiven separately because edit_distance counts each changed letter: "CHK" is three
    // edits from "chk" and would be too far away.
    size_t d = lowered == other_lowered ? 0 : edit_distance(given, other);
    // The second condition refuses a candidate that shares nothing with the name, such as "a" for
    // "x", where one edit replaces the whole word. It also means that an empty name gets no
    // suggestion. Of equally close candidates the first one stays.
    if (d < best_distance && d < other.size()) {
      best = candidate;
      best_distance = d;
    }
  }
  // Points at a candidate's own text, so it is valid only as long as the strings behind the range
  // are.
  return best;
}

// The comparison is exact, so a name in the wrong case is reported, and closest can then offer the
// right spelling.
template <class range>
bool contains(const range& names, const char* name) {
  for (const char* n : names) {
    if (strcmp(n, name) == 0) return true;
  }
  return false;
}

template <class range>
std::string listed(const range& names) {
  std::string text;
  for (const char* n : names) text += (text.empty() ? "" : ", ") + std::string(n);
  return text;
}

// " (did you mean 'X'?)" when one candidate is close, else "".
template <class range>
std::string suggestion(const char* name, const range& candidates, const char* open, const char* close) {
  const char* best = closest(name, candidates);
  return best ? std::string(" (did you mean ") + open + best + close + "?)" : std::string();
}

std::string quoted(const char* text) { return "\"" + terminal_text(text) + "\""; }
std::string tagged(const char* text) { return "<" + terminal_text(text) + ">"; }

// Collects the tag pointers without copying the texts, in the form that listed and suggestion
// take.
template <class word>
std::vector<const char*> tags_of(v::list<word> words) {
  std::vector<const char*> tags;
  for (const word& w : words) tags.push_back(w.tag);
  return tags;
}

// The attribute table of a step data word has six fixed places, and null marks an unused one.
// Nulls are dropped here because contains and listed would read through them.
std::vector<const char*> names_of(const char* const (&names)[6]) {
  std::vector<const char*> result;
  for (const char* n : names) {
    if (n) result.push_back(n);
  }
  return result;
}

// A file as the include chain knows it: the same file however it is named.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  // Two files that could not be looked up are not equal, so a missing file is not mistaken for an
  // include cycle.
  bool operator==(const file_identity& other) const {
    return known && other.known && device == other.device && inode == other.inode;
  }
};

// stat follows symbolic links, so a link and its target get the same identity. When it fails,
// known stays false.
file_identity identity_of(const char* path) {
  struct stat status;
  file_identity id;
  if (stat(path, &status) == 0) {
    id.device = status.st_dev;
    id.inode = status.st_ino;
    id.known = true;
  }
  return id;
}

// Everything but levels_ outlives a single file: a step may name an object that an earlier queued
// script made. levels_ is empty again when check_queued returns.
class checker {
 public:
  // The static objects are there before any step, so they are entered as registered and exe steps
  // can name them from the start.
  explicit checker(FILE* err) : err_(err), colour_(terminal_colour(err).enabled()) {
    for (const v::static_object& o : v::STATIC_OBJECTS) objects_[o.name] = {v::find_kind(o.kind), true};
  }

  void check_queued(const char* path) {
    if (ended_) {
      report_plain("warning", path, "not run: " + end_ + " ends the run");
      return;
    }
    check_file(path, nullptr);
  }

  // Warnings do not change the status; a single error makes it 1.
  int status() const { return errors_ > 0 ? 1 : 0; }

 private:
  // One open script of the include chain.
  struct level {
    // Borrowed from the check_file call that owns the reader, which pops the level before it
    // returns.
    script_reader* reader;
    file_identity id;
    uint32_t inc_line = 0;  // the line of the "inc" step being followed
  };

  // folder is null for a queued script and the including script's folder for an included one.
  // Calls nest with the includes, so each open script has its own buffer, kept on the heap rather
  // than on the stack.
  void check_file(const char* path, const char* folder) {
    std::unique_ptr<char[]> buffer(new char[SCRIPT_BUFFER_SIZE]);
    script_reader reader(buffer.get(), SCRIPT_BUFFER_SIZE, false, scratch_);
    script_status status = reader.open(path, folder);
    if (status != script_status::READY) {
      read_failed(reader, status);
      return;
    }
    // Pushed only after a successful open. Until then the top of the chain is the including
    // script, which read_failed relies on to report a file that cannot be opened.
    levels_.push_back({&reader, identity_of(reader.opened_path())});
    told_unrun_ = false;
    for (;;) {
      uint16_t step;
      status = reader.next_step(&step);
      if (status == script_status::ENDED) break;
      // Once the run has ended, it reads no further: what follows cannot fail it.
      if (status != script_status::READY) {
        if (!ended_) read_failed(reader, status);
        break;
      }
      // Has to come before check_step: place falls back on the current step's position, and a
      // failed include is reported there.
      reader.set_current(step);
      check_step(reader, step);
      // Both flags also end the including scripts, as each check_file sees them when the inner one
      // returns. If the run ends inside b.xml with steps left there, the one warning is given in
      // b.xml and a.xml, which includes it, stops without a second.
      if (stopped_ || told_unrun_) break;
    }
    levels_.pop_back();
  }

  // A failure of the reader, told as the run tells it: where reading stopped
  // and what was found there, or the system's reasons.
  void read_failed(script_reader& reader, script_status status) {
    if (status == script_status::STOPPED) {
      stopped_ = true;
      report_plain("error", reader.opened_path(), STOP_CAUSE);
      return;
    }
    // At most one note is added, the most exact one at hand: what was found at the stop, else the
    // system's reasons, else the debug entry.
    const script_failure& failure = reader.failure();
    std::vector<std::string> notes;
    if (failure.stop.known) {
      notes.push_back("found " + terminal_text(failure.stop.found));
    } else if (!failure.reasons.empty()) {
      notes.push_back(terminal_text(failure.reasons.c_str(), "\n  "));
    } else if (!failure.debug_entry.empty()) {
      notes.push_back(terminal_text(failure.debug_entry.c_str(), "\n  "));
    }
    // A null cause cannot be turned into a std::string, so it becomes an empty text.
    const char* cause = failure.cause ? failure.cause : "";
    if (failure.open_failed && !levels_.empty()) {
      // Told at the "inc" step that names the file, as in a run.
      level& includer = levels_.back();
      report("error", *includer.reader, includer.reader->position(includer.reader->current()), cause, notes);
    } else if (failure.stop.known) {
      // A file that failed while opening is not on the chain yet.
      bool pushed = levels_.empty() || levels_.back().reader != &reader;
      // report looks the reader up in levels_ to print the "included from" lines, so it is put
      // there for the moment. The empty identity does no harm, as the level is gone before the
      // next cycle check.
      if (pushed) levels_.push_back({&reader, {}});
      report("error", reader, failure.stop.at, cause, notes);
      if (pushed) levels_.pop_back();
    } else {
      // Without a known position the message names only the file.
      std::string text = terminal_text(reader.opened_path()) + ": error: " + cause;
      for (const std::string& note : notes) text += "\n  " + note;
      emit("error", text);
    }
  }

  void check_step(script_reader& reader, uint16_t step) {
    xml_io& doc = reader.document();
    const char* tag = doc.node_text(step);
    script_position at = reader.position(step);
    if (ended_) {
      if (!told_unrun_) {
        told_unrun_ = true;
        report("warning", reader, at, "this step and those after it never run: " + end_ + " ends the run", {});
      }
      return;
    }
    if (strcmp(tag, "exe") == 0 || strcmp(tag, "chk") == 0) {
      bool is_exe = tag[0] == 'e';
      // Checked before obj is looked up, so a slip such as "ob" first gets a warning that suggests
      // "obj" and then the error about the missing attribute.
      check_attributes(reader, step, OBJ, tagged(tag));
      const char* name = doc.attribute(step, "obj");
      if (!name) {
        report("error", reader, at, std::string("<") + tag + "> step without an \"obj\" attribute", {});
        return;
      }
      auto found = objects_.find(name);
      // An empty name on a chk step means the last object made without a name, whose kind is
      // checked instead. An exe step has no such way and goes on to the errors below.
      if (!is_exe && !name[0] && unnamed_) {
        check_call(reader, step, name, *unnamed_);
        return;
      }
      if (found != objects_.end() && is_exe && !found->second.registered) {
        report("error", reader, at, "no exe step reaches " + quoted(name) + ": only its calls are checked", {});
        return;
      }
      if (found == objects_.end()) {
        // Told once: the steps after it that name it add nothing.
        if (!unknown_.insert(name).second) return;
        // The pointers lead into the keys of objects_, which does not change while they are used.
        std::vector<const char*> known;
        for (const auto& o : objects_) known.push_back(o.first.c_str());
        std::vector<std::string> notes = {"objects made so far: " + listed(known)};
        if (!name[0] && unnamed_) notes.push_back("an object made without a name is reached by chk steps only");
        report("error", reader, at,
               "no earlier step makes an object named " + quoted(name) + suggestion(name, known, "\"", "\""), notes);
        return;
      }
      if (is_exe) {
        check_event(reader, step, name, *found->second.kind);
      } else {
        check_call(reader, step, name, *found->second.kind);
      }
    } else if (strcmp(tag, "inc") == 0) {
      check_attributes(reader, step, FILE_ATTRIBUTE, "<inc>");
      check_include(reader, step, at);
    } else {
      report("error", reader, at, "unknown step " + tagged(tag) + suggestion(tag, STEP_TAGS, "<", ">"),
             {"steps are exe, chk and inc"});
    }
  }

  void check_event(script_reader& reader, uint16_t step, const char* name, const v::double_kind& kind) {
    xml_io& doc = reader.document();
    uint16_t element = doc.first_child(XML_ELEMENT, step);
    if (element == XML_NONE) return;  // an exe step without an event does nothing
    const char* tag = doc.node_text(element);
    const v::event_word* word = nullptr;
    for (const v::event_word& e : kind.events) {
      if (strcmp(e.tag, tag) == 0) word = &e;
    }
    std::string owner = terminal_text(name);
    if (!word) {
      std::vector<std::string> notes;
      if (kind.events.size() == 0) {
        notes.push_back(owner + " takes no events");
      } else {
        notes.push_back(owner + " takes " + listed(tags_of(kind.events)));
      }
      for (const v::call_word& c : kind.calls) {
        if (strcmp(c.tag, tag) == 0) notes.push_back(tagged(tag) + " is a call: a chk step expects it");
      }
      // Only a warning, since the object ignores an event it does not know and the run goes on. An
      // unknown call in check_call is an error.
      report("warning", reader, place(reader, element),
             tagged(tag) + " is no event of " + owner + ", which ignores it" +
                 suggestion(tag, tags_of(kind.events), "<", ">"),
             notes);
    } else {
      std::string what = tagged(tag) + " of " + owner;
      check_attributes(reader, element, word->attributes, what);
      check_no_text(reader, element, what);
      check_children(reader, element, word->children, what);
      make_objects(reader, element, word->makes);
    }
    warn_further_elements(reader, step, element);
  }

  void check_call(script_reader& reader, uint16_t step, const char* name, const v::double_kind& kind) {
    xml_io& doc = reader.document();
    std::string owner = terminal_text(name);
    uint16_t element = doc.first_child(XML_ELEMENT, step);
    if (element == XML_NONE) {
      report("error", reader, reader.position(step), "<chk> step of " + owner + " without a call: no call matches it",
             {});
      return;
    }
    // The watch object looks for its event among all child elements.
    bool watch = strcmp(kind.name, v::TEST_WATCH.name) == 0;
    // For other kinds the loop ends after the first element, and warn_further_elements reports the
    // next one.
    for (uint16_t e = element; e != XML_NONE; e = watch ? doc.next_sibling(XML_ELEMENT, step, e) : XML_NONE) {
      const char* tag = doc.node_text(e);
      const v::call_word* word = nullptr;
      for (const v::call_word& c : kind.calls) {
        if (strcmp(c.tag, tag) == 0) word = &c;
      }
      if (!word) {
        std::vector<std::string> notes;
        notes.push_back(kind.calls.size() == 0 ? owner + " is never called"
                                               : owner + " is called " + listed(tags_of(kind.calls)));
        for (const v::event_word& ev : kind.events) {
          if (strcmp(ev.tag, tag) == 0) notes.push_back(tagged(tag) + " is an event: an exe step injects it");
        }
        report("error", reader, place(reader, e),
               tagged(tag) + " is no call of " + owner + suggestion(tag, tags_of(kind.calls), "<", ">"), notes);
        continue;
      }
      std::string what = tagged(tag) + " of " + owner;
      check_attributes(reader, e, word->args, what);
      check_no_text(reader, e, what);
      check_children(reader, e, word->children, what);
      make_objects(reader, e, word->makes);
      // Only the first such call is recorded. The loop goes on, so further elements of the same
      // step are still checked.
      if (word->ends_run && !ended_) {
        ended_ = true;
        script_position at = reader.position(step);
        // Built now as a text of its own because later scripts quote it, as in "not run: the
        // expected <ASSERT> at a.xml:12:3 ends the run".
        end_ = "the expected " + tagged(tag) + " at " + terminal_text(reader.opened_path()) + ":" +
               std::to_string(at.line) + ":" + std::to_string(at.column);
      }
    }
    if (!watch) warn_further_elements(reader, step, element);
  }

  // A step is read only through its first child element.
  void warn_further_elements(script_reader& reader, uint16_t step, uint16_t first) {
    xml_io& doc = reader.document();
    uint16_t next = doc.next_sibling(XML_ELEMENT, step, first);
    if (next == XML_NONE) return;
    report("warning", reader, place(reader, next),
           tagged(doc.node_text(next)) + " is ignored: a step is read through its first element only", {});
  }

  void make_objects(script_reader& reader, uint16_t element, v::list<v::made_object> makes) {
    const xml_io& doc = reader.document();
    for (const v::made_object& m : makes) {
      // The name comes from the attribute that named_by tells of, or is fixed in the vocabulary
      // when named_by is null.
      const char* name = m.named_by ? doc.attribute(element, m.named_by) : m.name;
      // A name that is too long is not recorded, so a later step that uses it is also told that no
      // earlier step makes it.
      if (name && strlen(name) > TEST_OBJECT_NAME_MAX) {
        report("error", reader, place(reader, element),
               "object name too long: " + quoted(name) + " (at most " + std::to_string(TEST_OBJECT_NAME_MAX) +
                   " characters)",
               {});
      } else if (name && name[0]) {
        // A name made again takes the new kind, and the steps that follow are checked against that
        // one.
        objects_[name] = {v::find_kind(m.kind), m.registered};
      } else if (m.named_by) {
        // Reached when the naming attribute is missing or empty. Only the latest such object is
        // kept.
        unnamed_ = v::find_kind(m.kind);
      }
    }
  }

  template <class range>
  void check_attributes(script_reader& reader, uint16_t element, const range& allowed, const std::string& what) {
    xml_io& doc = reader.document();
    for (uint16_t a = doc.first_child(XML_ATTR_NAME, element); a != XML_NONE;
         a = doc.next_sibling(XML_ATTR_NAME, element, a)) {
      const char* name = doc.node_text(a);
      if (contains(allowed, name)) continue;
      report("warning", reader, place(reader, a),
             what + " reads no attribute " + quoted(name) + suggestion(name, allowed, "\"", "\""),
             {std::begin(allowed) == std::end(allowed) ? what + " reads no attributes"
                                                       : what + " reads " + listed(allowed)});
    }
  }

  // Text inside an event or call is read by no double.
  void check_no_text(script_reader& reader, uint16_t element, const std::string& what) {
    xml_io& doc = reader.document();
    for (uint16_t t = doc.first_child(XML_TEXT, element); t != XML_NONE; t = doc.next_sibling(XML_TEXT, element, t)) {
      const char* text = doc.node_text(t);
      uint32_t length = doc.node_length(t);
      for (uint32_t i = 0; i < length; ++i) {
        // Blank text passes, so indentation between child elements gives no warning. The cast is
        // needed because isspace is undefined for negative char values.
        if (!isspace(static_cast<unsigned char>(text[i]))) {
          report("warning", reader, place(reader, element), what + " reads no text", {});
          // One warning per element is enough, however much text it holds.
          return;
        }
      }
    }
  }

  void check_children(script_reader& reader, uint16_t element, v::names allowed, const std::string& what) {
    xml_io& doc = reader.document();
    for (uint16_t c = doc.first_child(XML_ELEMENT, element); c != XML_NONE;
         c = doc.next_sibling(XML_ELEMENT, element, c)) {
      const char* name = doc.node_text(c);
      if (!contains(allowed, name)) {
        report("warning", reader, place(reader, c),
               what + " reads no element " + tagged(name) + suggestion(name, allowed, "<", ">"),
               {allowed.size() == 0 ? what + " reads no elements" : what + " reads " + listed(allowed)});
      } else if (strcmp(name, v::DATA[0]) == 0) {
        check_data(reader, c);
      }
    }
  }

  // What step_data reads of a data element: its attributes, and its content
  // when "type" is hex or text and no literal "data" is given.
  void check_data(script_reader& reader, uint16_t data) {
    xml_io& doc = reader.document();
    check_attributes(reader, data, STEP_DATA_ATTRIBUTES, "<data>");
    // The indexes rely on the order of STEP_DATA_ATTRIBUTES: the type comes first, the literal
    // data second.
    const char* literal = doc.attribute(data, STEP_DATA_ATTRIBUTES[1]);
    // An empty data attribute counts as not given, so the type and the content are still checked.
    if (literal && literal[0]) return;
    const char* type = doc.attribute(data, STEP_DATA_ATTRIBUTES[0]);
    if (!type) return;
    if (strcmp(type, "hex") != 0 && strcmp(type, "text") != 0) {
      const char* const modes[] = {"hex", "text"};
      report("warning", reader, place(reader, data),
             "<data> of type " + quoted(type) + " gives no bytes" + suggestion(type, modes, "\"", "\""),
             {"its \"type\" is hex or text"});
      return;
    }
    check_data_content(reader, data);
  }

  void check_data_content(script_reader& reader, uint16_t parent) {
    xml_io& doc = reader.document();
    std::vector<const char*> known;
    for (const step_data_word& w : STEP_DATA_WORDS) known.push_back(w.name);
    for (uint16_t c = doc.first_child(XML_ELEMENT, parent); c != XML_NONE;
         c = doc.next_sibling(XML_ELEMENT, parent, c)) {
      const char* name = doc.node_text(c);
      const step_data_word* word = nullptr;
      for (const step_data_word& w : STEP_DATA_WORDS) {
        if (strcmp(w.name, name) == 0) word = &w;
      }
      if (!word) {
        report("warning", reader, place(reader, c),
               "step data have no element " + tagged(name) + ", which adds nothing" +
                   suggestion(name, known, "<", ">"),
               {"step data elements are " + listed(known)});
        continue;
      }
      check_attributes(reader, c, names_of(word->attributes), tagged(name));
      // Goes down only into words whose content is read; what stands inside the others is not
      // looked at.
      if (word->reads_content) check_data_content(reader, c);
    }
  }

  void check_include(script_reader& reader, uint16_t step, script_position at) {
    const char* file = reader.document().attribute(step, "file");
    if (!file) {
      report("error", reader, at, "<inc> step without a \"file\" attribute", {});
      return;
    }
    // The queued script itself counts as a level. With a maximum of 2, the first and second open
    // scripts may include another and the third may not.
    if (levels_.size() > INCLUDE_DEPTH_MAX) {
      report("error", reader, at, "include nesting too deep", {});
      return;
    }
    // The file is found as a run finds it: as given, else beside the
    // including script. The name is copied: reading on moves the text.
    std::string name(file);
    std::string folder = reader.folder();
    std::string beside = folder + name;
    // An absolute name is tried only as given. If neither place has the file, the identity stays
    // unknown, no cycle is found, and check_file reports that the file cannot be opened.
    file_identity id = identity_of(name.c_str());
    if (!id.known && name[0] != '/' && !folder.empty()) id = identity_of(beside.c_str());
    // Only scripts still open are compared. Including the same file twice in a row is no cycle,
    // because the first inclusion has left levels_ by then.
    for (const level& l : levels_) {
      if (!(l.id == id)) continue;
      std::vector<std::string> notes;
      for (const level& k : levels_) notes.push_back("in " + terminal_text(k.reader->opened_path()));
      report("error", reader, at, "include cycle: " + quoted(name.c_str()) + " is already being included", notes);
      return;
    }
    // Set before the included file is read, since report prints this line for every finding inside
    // it.
    levels_.back().inc_line = at.line;
    check_file(name.c_str(), folder.c_str());
  }

  // Where a node of the current step stands: its own place where its text
  // is as read, else its step's. An attribute's name follows the byte
  // position() counts from.
  script_position place(script_reader& reader, uint16_t node) {
    if (!reader.stands_as_read(node)) return reader.position(reader.current());
    script_position at = reader.position(node);
    if (reader.document().node_kind(node) == XML_ATTR_NAME) {
      ++at.offset;
      ++at.column;
    }
    return at;
  }

  // "FILE:LINE:COL: SEVERITY: MESSAGE", the include chain and the notes.
  void report(const char* severity, script_reader& reader, script_position at, const std::string& message,
              const std::vector<std::string>& notes) {
    std::string text = terminal_text(reader.opened_path()) + ":" + std::to_string(at.line) + ":" +
                       std::to_string(at.column) + ": " + severity + ": " + message;
    // The levels below the reporting one, innermost first.
    size_t level = levels_.size();
    while (level > 0 && levels_[level - 1].reader != &reader) --level;
    // Starts just below the reporting level: with a, b and c open and c reporting, level is 3 and
    // the loop visits b, then a. A queued script, or a reader that is not on the chain, gets no
    // such lines.
    for (size_t k = level > 0 ? level - 1 : 0; k-- > 0;) {
      text += "\n  included from " + terminal_text(levels_[k].reader->opened_path()) + ":" +
              std::to_string(levels_[k].inc_line);
    }
    for (const std::string& note : notes) text += "\n  " + note;
    emit(severity, text);
  }

  void report_plain(const char* severity, const char* path, const std::string& message) {
    emit(severity, terminal_text(path) + ": " + severity + ": " + message);
  }

  void emit(const char* severity, const std::string& text) {
    // The one place where errors are counted. The first letter decides, so "error" counts and
    // "warning" does not.
    if (severity[0] == 'e') ++errors_;
    print_diagnostic(err_, text, colour_);
  }

  FILE* err_;
  bool colour_;
  // Shared by the readers of all open scripts, unlike the buffer, which each of them has to
  // itself.
  compaction_scratch scratch_;
  std::vector<level> levels_;
  // The objects made so far by name; a name made again is the later one.
  struct made {
    const v::double_kind* kind;
    bool registered;  // else chk steps name it, exe steps cannot reach it
  };
  // The keys are copies, because a name taken from a script does not stay in place when the reader
  // reads on. The map's order makes the list in the error message alphabetical.
  std::map<std::string, made> objects_;
  // Names already reported as made by no earlier step, kept across all scripts so that each is
  // told once.
  std::set<std::string> unknown_;
  const v::double_kind* unnamed_ = nullptr;  // the last object made without a name, which chk obj="" reaches  // names told to be made by no earlier step
  bool ended_ = false;
  std::string end_;  // what ended the run, and where
  bool told_unrun_ = false;
  bool stopped_ = false;
  int errors_ = 0;
};

}  // namespace

// One checker serves all the paths, so their order matters: a script may depend on objects made by
// the ones before it. Returns 1 if there was an error, else 0, also for an empty list.
int check_scripts(const char* const* paths, int count, FILE* err) {
  checker check(err);
  for (int i = 0; i < count; ++i) check.check_queued(paths[i]);
  fflush(err);
  return check.status();
}
