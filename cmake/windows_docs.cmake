# Run by `cmake --install` on Windows builds, after everything else is in
# place (cmake/VekCtrlInstall.cmake): the text files a Windows user opens,
# installed under PREFIX, are given CR LF line ends, and a Markdown link to a
# file that the install does not hold (a contributor's document of the
# source tree) becomes its text, "(in the source tree)" after it, so that
# every link of the installed documents finds its file.
#   PREFIX  the install prefix (DESTDIR included)
#   FILES   the text files, relative to PREFIX
foreach(rel IN LISTS FILES)
  set(file ${PREFIX}/${rel})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "windows_docs.cmake: ${rel} was not installed")
  endif()
  file(READ ${file} text)
  if(rel MATCHES "\\.md$")
    get_filename_component(dir ${file} DIRECTORY)
    string(REGEX MATCHALL "\\[[^]\\[]*\\]\\([^) ]+\\)" links "${text}")
    list(REMOVE_DUPLICATES links)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\[([^]\\[]*)\\]\\(([^) ]+)\\)$" "\\1" label "${link}")
      string(REGEX REPLACE "^\\[([^]\\[]*)\\]\\(([^) ]+)\\)$" "\\2" target "${link}")
      string(REGEX REPLACE "#.*$" "" target_file "${target}")
      if(target_file STREQUAL "" OR target MATCHES "^[a-z]+:")
        continue() # a heading of the same file, or an address
      endif()
      if(NOT EXISTS ${dir}/${target_file})
        string(REPLACE "${link}" "${label} (in the source tree)" text "${text}")
      endif()
    endforeach()
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${file} "${text}")
endforeach()
