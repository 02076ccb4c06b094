// A second reader of the result document as it is written: the result
// writer calls its sink at the same points it writes the document, with the
// texts before they are made safe for XML. The trace page (html_trace) is one.
// The writer never owns its sink; the sink must outlive the run.
#pragma once
#include <cstddef>
#include <cstdint>

class result_sink {
 public:
  // A step echo: its tag, its "obj" and "file" attributes (null when
  // missing) and the step as the encoder wrote it (length bytes).
  virtual void step(const char* tag, const char* obj, const char* file, const char* xml, size_t length) = 0;
  // A debug entry of length bytes, as given to the engine.
  virtual void debug_entry(const char* text, uint32_t length) = 0;
  // The error entry: the cause (null: none given) and the current script.
  virtual void error_entry(const char* cause, const char* script_path) = 0;
  // An object announced, with the colour of its entry (six hex digits).
  virtual void object(const char* name, const char* colour) = 0;
  // The document was closed; nothing follows.
  virtual void finish() = 0;

 protected:
  ~result_sink() = default;  // never deleted through this view
};
