# The part of vekctl that reads values and fields (no command line, no file
# access): the record's field table, numbers and durations, text escaping and
# JSON.  The tool, its in-process tests and the fuzzer build it from this list.
set(VEKCTL_RECORD_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/record_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
