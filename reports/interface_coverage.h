// Interface coverage (-coverage FILE): for every kind of double the
// vocabulary declares, every event it takes and every call it checks, with
// the number of steps that exercised it, 0 included. The file adds runs up:
// a run adds its counts to those the file holds, under a lock on the file,
// so that runs writing one file at the same time (ctest -j) lose none.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "doubles/vocabulary.h"
#include "reports/run_listener.h"

// The counts of one or more runs, in the vocabulary's order.
class coverage_counts {
 public:
  explicit coverage_counts(vocabulary::list<vocabulary::double_kind> kinds);

  // Counts one use; a kind or tag the vocabulary lacks counts nowhere.
  void add(const char* kind, const char* tag, bool call, uint64_t count = 1);
  // The count of tag; 0 when unknown.
  uint64_t count(const char* kind, const char* tag, bool call) const;
  uint64_t runs() const { return runs_; }
  void add_runs(uint64_t runs) { runs_ += runs; }

  // Adds the counts and runs of a coverage document (text, zero-terminated,
  // parsed in place). Entries the vocabulary lacks are dropped. False, and
  // nothing added, when text is not such a document.
  bool add_document(char* text);
  // The document of these counts.
  std::string document() const;

 private:
  struct entry {
    const char* tag;
    bool call;
    uint64_t count;
  };
  struct kind_entries {
    const char* name;
    size_t first, count;  // in entries_
  };
  entry* find(const char* kind, const char* tag, bool call);

  std::vector<kind_entries> kinds_;
  std::vector<entry> entries_;
  uint64_t runs_ = 0;
};

class interface_coverage final : public run_listener {
 public:
  // path: kept, not copied.
  interface_coverage(vocabulary::list<vocabulary::double_kind> kinds, const char* path);
  ~interface_coverage();
  interface_coverage(const interface_coverage&) = delete;
  interface_coverage& operator=(const interface_coverage&) = delete;

  // Opens (or creates) the file now, so that a path that cannot be written
  // is known before anything runs. False (errno set) when it cannot.
  bool open();
  const char* path() const { return path_; }

  bool follows_interfaces() const override { return true; }
  void interface_used(const used_interface& used) override { counts_.add(used.kind, used.tag, used.call); }
  // Adds this run to the file, however the run ended; a file that holds no
  // coverage document, or that could not be written whole, is told as
  // "coverage write failed" and left as it was.
  void run_ended(run_ending ending, int status) override;

  const coverage_counts& counts() const { return counts_; }

 private:
  coverage_counts counts_;
  const char* path_;
  int fd_ = -1;
};
