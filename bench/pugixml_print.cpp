// The anchor of the whole run's cost: pugixml reads a script in place and
// prints every step of it as compact XML, one line each, to standard output.
// What the runner does besides (the doubles, the document's head and tail)
// is left out, so that the runner's figure should stay below this one.
//
//   pugixml_print SCRIPT > OUT
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <pugixml.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pugixml_print SCRIPT\n");
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  std::vector<char> text;
  char block[1 << 16];
  for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;) text.insert(text.end(), block, block + n);
  fclose(in);
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default,
                                                          pugi::encoding_utf8);
  if (!parsed) {
    fprintf(stderr, "%s: %s at %td\n", argv[1], parsed.description(), parsed.offset);
    return 1;
  }
  static char out_block[1 << 16];
  setvbuf(stdout, out_block, _IOFBF, sizeof out_block);
  pugi::xml_writer_file out(stdout);
  for (pugi::xml_node step : doc.child("test").child("steps").children()) {
    if (step.type() != pugi::node_element) continue;
    step.print(out, "", pugi::format_raw);
    fputc('\n', stdout);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
