# The coverage report over a folder of counters (.gcda beside their .gcno):
# gcovr writes an HTML report, per file and per line, of the folders DETAIL
# and prints a summary of the folders SUMMARY. Run by the coverage targets of
# the runner's build and of projects that find_package(module_test).
#   cmake -DGCOVR=path -DROOT=dir -DOBJECTS=dir -DOUT=dir -DDETAIL=a;b -DSUMMARY=a [-DCOPY=dir] -P coverage_report.cmake
# COPY: a folder whose subfolders named in SUMMARY and DETAIL hold .gcno files
# laid out as in OBJECTS; they are copied into it first.
foreach(required GCOVR ROOT OBJECTS OUT SUMMARY)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "coverage_report.cmake: ${required} is required")
  endif()
endforeach()
if(NOT GCOVR)
  message(FATAL_ERROR "gcovr not found: install it (apt-get install gcovr) and configure again")
endif()
if(COPY)
  set(folders ${SUMMARY} ${DETAIL})
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    if(IS_DIRECTORY ${COPY}/${folder})
      file(COPY ${COPY}/${folder} DESTINATION ${OBJECTS} FILES_MATCHING PATTERN "*.gcno")
    endif()
  endforeach()
endif()

function(filters out)
  set(list "")
  foreach(folder IN LISTS ARGN)
    list(APPEND list --filter ${ROOT}/${folder}/)
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

function(gcovr)
  execute_process(COMMAND ${GCOVR} --root ${ROOT} --object-directory ${OBJECTS} ${ARGN} ${OBJECTS}
                  WORKING_DIRECTORY ${OBJECTS} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gcovr failed (${status})")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT})
if(DETAIL)
  filters(detail ${DETAIL})
  gcovr(${detail} --html-details ${OUT}/index.html)
endif()
filters(summary ${SUMMARY})
gcovr(${summary})
message("Report: ${OUT}/index.html")
