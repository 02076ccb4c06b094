// How bytes are written as a script's data element, the one rule for every
// writer of scripts and results: the runner's echo of a call's data and
// wsclient's recorder.
#pragma once
#include <cstdint>
#include <string>

// Which characters of the text forms are written as references. Both read
// back as the same bytes; each writer keeps the form its outputs have always
// had: the runner's echo escapes as xml_escape does, the recorder leaves the
// apostrophe as it is.
enum class data_references { all, keep_apostrophe };

// The data element that step data reads back as these length bytes:
// data="..." for printable text, type="text" with <crlf/> for printable CR LF
// lines (a line of blanks alone goes hex: the text reading could take it for
// layout), type="hex" in groups of four bytes otherwise.
std::string step_data_element(const uint8_t* bytes, uint32_t length,
                              data_references references = data_references::all);
