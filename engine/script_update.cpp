/*
 * Collects the steps whose calls came differently during an update run, then writes a copy of each
 * affected script with just those elements replaced. take() stores and prints a step the first
 * time its script and offset are seen; write_files() later groups the stored steps by script,
 * reads each script again from disk and passes both to updated_text(). That function relies on
 * element_end(), a small forward scanner rather than a full XML parser, to find the bytes each
 * replacement covers. Offsets noted during the run are therefore checked against the file as it
 * stands at the end.
 */
#include "engine/script_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/command_line.h"
#include "reports/terminal_text.h"

namespace {

// The offset just past the first occurrence of end at or after from; npos
// when there is none.
size_t past(const std::string& text, size_t from, const char* end) {
  size_t at = text.find(end, from);
  return at == std::string::npos ? at : at + strlen(end);
}

// The offset past the '>' of the tag whose '<' is text[at], quoted values
// skipped; *empty: it ends with "/>". npos when the text ends first.
size_t tag_end(const std::string& text, size_t at, bool* empty) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      // Jumps to the matching quote, so a '>' inside an attribute value does not end the tag.
      i = text.find(c, i + 1);
      if (i == std::string::npos) return i;
    } else if (c == '>') {
      *empty = text[i - 1] == '/';
      return i + 1;
    }
  }
  return std::string::npos;
}

bool read_file(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, file)) > 0) text->append(block, n);
  bool whole = !ferror(file);
  fclose(file);
  // ferror gives no reason and fclose may change errno, so a read failure is given a definite code
  // for the caller's strerror.
  if (!whole) errno = EIO;
  return whole;
}

// Writes text to path whole; errno tells why not.
bool write_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  errno = 0;
  bool whole = fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which can replace it. A failing fclose counts as a failed write too,
  // since buffered bytes may reach the disk only then.
  int error = errno;
  if (fclose(file) != 0 && whole) {
    whole = false;
    error = errno;
  }
  errno = error != 0 ? error : EIO;
  return whole;
}

}  // namespace

// Scans forward counting open elements: in "<a><b/></a>" depth starts at 1, the empty <b/> leaves
// it at 1, and </a> brings it to 0, giving 11. End tag names are not compared with start tags.
size_t element_end(const std::string& text, size_t at) {
  if (at >= text.size() || text[at] != '<') return 0;
  bool empty = false;
  size_t i = tag_end(text, at, &empty);
  if (i == std::string::npos) return 0;
  if (empty) return i;
  for (uint32_t depth = 1; depth > 0;) {
    i = text.find('<', i);
    if (i == std::string::npos) return 0;
    // Comments, CDATA and processing instructions are tested before tags, because markup inside
    // them must not change depth.
    if (text.compare(i, 4, "<!--") == 0) {
      i = past(text, i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = past(text, i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = past(text, i + 2, "?>");
    } else if (text.compare(i, 2, "</") == 0) {
      i = past(text, i, ">");
      --depth;
    } else {
      i = tag_end(text, i, &empty);
      if (!empty) ++depth;
    }
    if (i == std::string::npos) return 0;
  }
  return i;
}

std::string updated_text(const std::string& original, std::vector<const updated_step*> steps, std::string* refusal) {
  // Ascending offsets let the text be built in one forward pass.
  std::sort(steps.begin(), steps.end(),
            [](const updated_step* a, const updated_step* b) { return a->offset < b->offset; });
  std::string text;
  size_t copied = 0;
  for (const updated_step* step : steps) {
    size_t end = element_end(original, step->offset);
    // The character after "<chk" is tested so that a longer name such as "<chkx" is refused; a 0
    // from element_end fails the length test.
    bool is_chk = original.compare(step->offset, 4, "<chk") == 0 && end > step->offset + 4 &&
                  strchr(" \t\r\n/>", original[step->offset + 4]) != nullptr;
    // An offset below copied lies inside an element already replaced, or repeats its offset; its
    // bytes cannot be replaced twice.
    if (!is_chk || step->offset < copied) {
      *refusal = "line " + std::to_string(step->line) + " no longer holds the chk step the run took there";
      return "";
    }
    // With elements at 10 to 30 and 50 to 70, this copies bytes 0 to 9, then 30 to 49; the append
    // after the loop copies from 70 on.
    text.append(original, copied, step->offset - copied);
    text += step->actual;
    copied = end;
  }
  text.append(original, copied, std::string::npos);
  return text;
}

script_update::verdict script_update::take(const updated_step& step, const std::string& notes) {
  // A repeated step is neither stored nor printed, so the first call taken stays the one written,
  // even on CONFLICT.
  if (const updated_step* before = find(step.script, step.offset)) {
    return before->actual == step.actual ? verdict::AGAIN : verdict::CONFLICT;
  }
  steps_.push_back(step);
  fprintf(out_, "%s:%u:%u: updated\n  expected: %s\n  actual:   %s\n", terminal_text(step.script.c_str()).c_str(),
          step.line, step.column, terminal_text(step.expected.c_str(), "\n    ").c_str(),
          terminal_text(step.actual.c_str(), "\n    ").c_str());
  for (size_t at = 0; at < notes.size();) {
    size_t end = notes.find('\n', at);
    // A last line without a line feed is still printed.
    if (end == std::string::npos) end = notes.size();
    fprintf(out_, "  %.*s\n", static_cast<int>(end - at), notes.c_str() + at);
    at = end + 1;
  }
  return verdict::TAKEN;
}

// The pointer refers into steps_, so a later take() that adds a step can invalidate it.
const updated_step* script_update::find(const std::string& script, uint32_t offset) const {
  for (const updated_step& step : steps_) {
    if (step.offset == offset && step.script == script) return &step;
  }
  return nullptr;
}

bool script_update::touches(const char* script) const {
  for (const updated_step& step : steps_) {
    if (step.script == script) return true;
  }
  return false;
}

bool script_update::write_files(const std::string& stopped) {
  if (written_) return true;
  // Set before any work, so a second call prints and writes nothing.
  written_ = true;
  if (!stopped.empty()) {
    fprintf(out_, "module_test: the update stopped at %s: the steps after it were not updated\n", stopped.c_str());
  }
  if (steps_.empty()) {
    fputs("module_test: no step was updated; no .new file written\n", out_);
    return true;
  }
  bool whole = true;
  std::vector<std::string> scripts;
  for (const updated_step& step : steps_) {
    // Keeps each script once, in the order its first step was taken.
    if (std::find(scripts.begin(), scripts.end(), step.script) == scripts.end()) scripts.push_back(step.script);
  }
  for (const std::string& script : scripts) {
    std::vector<const updated_step*> own;
    for (const updated_step& step : steps_) {
      if (step.script == script) own.push_back(&step);
    }
    std::string shown = terminal_text(script.c_str());
    std::string original;
    std::string refusal;
    std::string text;
    if (!read_file(script, &original)) {
      refusal = std::string("cannot read it again: ") + strerror(errno);
    } else {
      text = updated_text(original, own, &refusal);
    }
    std::string path = script + ".new";
    for (const std::string& output : outputs_) {
      // Checked before write_file, whose "wb" open would already truncate the run's own output.
      if (refusal.empty() && is_same_file(path.c_str(), output.c_str())) refusal = "it is an output of this run";
    }
    if (refusal.empty() && !write_file(path, text)) refusal = strerror(errno);
    if (!refusal.empty()) {
      fprintf(out_, "module_test: cannot write %s.new: %s\n", shown.c_str(), refusal.c_str());
      // One refused script does not keep the others from being written; only the result records
      // it.
      whole = false;
      continue;
    }
    fprintf(out_, "module_test: wrote %s.new: %zu step%s updated\n", shown.c_str(), own.size(),
            own.size() == 1 ? "" : "s");
  }
  return whole;
}
