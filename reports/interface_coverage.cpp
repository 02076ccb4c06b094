/*
 * Gathers how often each event and call of the vocabulary's doubles was used in this run, then
 * merges the totals into an XML file that several runs may share. The constructor lays out one
 * zeroed entry per word, and uses reported during the run raise them. The file is opened before
 * the run and touched again only at its end, when it is locked, read, parsed, summed and rewritten
 * through one descriptor. Parsing and writing share the same element names, so a written document
 * can be read back by the next run.
 */
#include "reports/interface_coverage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/xml_io.h"

namespace {

const char* const ROOT = "interface-coverage";
const char* const KIND = "double";

// The first character must be a digit because strtoull itself would take leading blanks and a
// sign, turning "-1" into a huge count. "12" gives 12; "", "12x" and a number past 64 bits give
// false and leave value alone.
bool read_count(const char* text, uint64_t* value) {
  if (!text || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = n;
  return true;
}

// The whole of a file from its start; false with errno on a failed read.
bool read_all(int fd, std::string* text) {
  char chunk[4096];
  text->clear();
  for (off_t at = 0;;) {
    // Reads at an explicit offset, so the descriptor's own position does not matter. A short read
    // just moves the offset on; only a read of 0 bytes ends the loop.
    ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    text->append(chunk, size_t(n));
    at += n;
  }
}

bool write_all(int fd, const std::string& text) {
  // Without the truncation, a document shorter than the old one would leave the old tail behind
  // its end.
  if (ftruncate(fd, 0) != 0) return false;
  for (size_t at = 0; at < text.size();) {
    ssize_t n = pwrite(fd, text.data() + at, text.size() - at, off_t(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += size_t(n);
  }
  return true;
}

}  // namespace

coverage_counts::coverage_counts(vocabulary::list<vocabulary::double_kind> kinds) {
  for (const vocabulary::double_kind& kind : kinds) {
    // Taken before the kind's words are appended, so entries_.size() is where its slice starts. A
    // first kind with 2 events and 3 calls gets first 0 and count 5, and the next one starts at 5.
    kinds_.push_back({kind.name, entries_.size(), kind.events.size() + kind.calls.size()});
    for (const vocabulary::event_word& e : kind.events) entries_.push_back({e.tag, false, 0});
    for (const vocabulary::call_word& c : kind.calls) entries_.push_back({c.tag, true, 0});
  }
}

coverage_counts::entry* coverage_counts::find(const char* kind, const char* tag, bool call) {
  if (!kind || !tag) return nullptr;
  for (const kind_entries& k : kinds_) {
    if (strcmp(k.name, kind) != 0) continue;
    for (size_t i = k.first; i < k.first + k.count; ++i) {
      // The call flag is compared too, since an event and a call of one kind may share a tag.
      if (entries_[i].call == call && strcmp(entries_[i].tag, tag) == 0) return &entries_[i];
    }
    return nullptr;
  }
  return nullptr;
}

void coverage_counts::add(const char* kind, const char* tag, bool call, uint64_t count) {
  if (entry* e = find(kind, tag, call)) e->count += count;
}

uint64_t coverage_counts::count(const char* kind, const char* tag, bool call) const {
  const entry* e = const_cast<coverage_counts*>(this)->find(kind, tag, call);
  return e ? e->count : 0;
}

// Read whole before anything is added, so that a document that is not one
// adds nothing.
bool coverage_counts::add_document(char* text) {
  xml_io doc(text);
  doc.check_end_tags(true);
  if (doc.parse() != xml_status::COMPLETE) return false;
  uint16_t root = doc.first_child(XML_ELEMENT, XML_NONE);
  uint64_t runs = 0;
  if (root == XML_NONE || strcmp(doc.node_text(root), ROOT) != 0 || !read_count(doc.attribute(root, "runs"), &runs)) {
    return false;
  }
  struct found {
    const char *kind, *tag;
    bool call;
    uint64_t count;
  };
  // Holds pointers into the parsed text, not copies, so text must outlive this function's last
  // loop.
  std::vector<found> all;
  for (uint16_t k = doc.first_child(XML_ELEMENT, root); k != XML_NONE; k = doc.next_sibling(XML_ELEMENT, root, k)) {
    const char* kind = doc.attribute(k, "kind");
    if (strcmp(doc.node_text(k), KIND) != 0 || !kind) return false;
    for (uint16_t w = doc.first_child(XML_ELEMENT, k); w != XML_NONE; w = doc.next_sibling(XML_ELEMENT, k, w)) {
      const char* name = doc.node_text(w);
      bool call = strcmp(name, "call") == 0;
      uint64_t count = 0;
      if ((!call && strcmp(name, "event") != 0) || !doc.attribute(w, "name") ||
          !read_count(doc.attribute(w, "count"), &count)) {
        return false;
      }
      all.push_back({kind, doc.attribute(w, "name"), call, count});
    }
  }
  for (const found& f : all) add(f.kind, f.tag, f.call, f.count);
  runs_ += runs;
  return true;
}

// The names are the vocabulary's: plain ASCII that needs no escaping.
std::string coverage_counts::document() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<";
  out += ROOT;
  out += " runs=\"" + std::to_string(runs_) + "\">\n";
  for (const kind_entries& k : kinds_) {
    out += std::string("  <") + KIND + " kind=\"" + k.name + "\"";
    if (k.count == 0) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    for (size_t i = k.first; i < k.first + k.count; ++i) {
      const entry& e = entries_[i];
      out += std::string("    <") + (e.call ? "call" : "event") + " name=\"" + e.tag + "\" count=\"" +
             std::to_string(e.count) + "\"/>\n";
    }
    out += std::string("  </") + KIND + ">\n";
  }
  out += std::string("</") + ROOT + ">\n";
  return out;
}

interface_coverage::interface_coverage(vocabulary::list<vocabulary::double_kind> kinds, const char* path)
    : counts_(kinds), path_(path) {
  // Counts this run itself, even when it uses no double.
  counts_.add_runs(1);
}

interface_coverage::~interface_coverage() {
  if (fd_ >= 0) close(fd_);
}

bool interface_coverage::open() {
  if (fd_ >= 0) return true;
  // No O_TRUNC: the counts of earlier runs must survive until they are read under the lock.
  fd_ = ::open(path_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

// The lock is held from the read to the close, so that another run's counts
// are either in the text read or added after this write.
void interface_coverage::run_ended(run_ending, int) {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared first, so that neither a second call nor the destructor closes the descriptor again.
  fd_ = -1;
  int error = 0;
  std::string text;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error == 0 && !read_all(fd, &text)) error = errno != 0 ? errno : EIO;
  if (error == 0) {
    // Summed in a copy, so counts_ keeps this run's numbers alone. With 5 in the file and 2 here,
    // the file gets 7.
    coverage_counts total = counts_;
    // A file just created by open is empty and counts as no earlier runs, not as a bad document.
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank && !total.add_document(&text[0])) {
      error = EINVAL;  // not a coverage document: left as it is
    } else if (!write_all(fd, total.document())) {
      error = errno != 0 ? errno : EIO;
    }
  }
  // Closing also gives up the lock. Its error is kept only when no earlier step failed, so the
  // first cause is the one told.
  if (close(fd) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0) return;
  output_failure failure;
  failure.cause = "coverage write failed";
  failure.what = "interface coverage";
  failure.path = path_;
  failure.error = error;
  tell_output_failure(failure);
}
