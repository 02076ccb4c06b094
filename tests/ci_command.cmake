# The README's test command is what .ci/run runs: the indented block that
# follows "The plain part of `.ci/run`" must stand in .ci/run line for line.
#   cmake -DREADME=file -DCI=file -P ci_command.cmake
file(READ ${README} readme)
file(READ ${CI} ci)
string(REGEX MATCH "The plain part of\n?[ ]*`\\.ci/run`[^\n]*\n\n((    [^\n]+\n)+)" block "${readme}")
if(NOT block)
  message(FATAL_ERROR "the README shows no test command")
endif()
string(REPLACE "\n    " "\n" command "\n${CMAKE_MATCH_1}")
string(FIND "${ci}" "${command}" at)
if(at EQUAL -1)
  message(FATAL_ERROR ".ci/run does not run the README's test command:${command}")
endif()
