# Install rules and packages.  `cmake --install` puts into the GNUInstallDirs
# places the record library (vek_ctrl) and the watch library (vek_ctrl_watch):
#   include/vek_ctrl.h, include/vek_ctrl_watch.h
#   Linux:   lib/libvek_ctrl.so.1.0.0 with its links libvek_ctrl.so.1 and libvek_ctrl.so,
#            lib/libvek_ctrl_watch.so.1.0.0 with libvek_ctrl_watch.so.1 and libvek_ctrl_watch.so
#   Windows: bin/vek_ctrlDLL.dll, lib/libvek_ctrlDLL.dll.a (MinGW),
#            lib/vek_ctrlDLL.lib (Microsoft's linker), lib/vek_ctrlDLL.def,
#            and the same four for vek_ctrl_watch; 32-bit: the same for
#            vek_ctrl_stdcall (cmake/VekCtrlStdcall.cmake)
#   bin/vekctl (vekctl.exe)
#   lib/cmake/vek_ctrl/ (find_package(vek_ctrl), targets vek_ctrl::vek_ctrl
#            and vek_ctrl::watch)
#   lib/pkgconfig/vek_ctrl.pc, lib/pkgconfig/vek_ctrl_watch.pc
#   README.md with the documents and samples it links to (docs/, bindings/
#   csharp/ ...) and the C host and peer examples/ (share/doc/vek_ctrl; the
#   top directory on Windows; with VEK_CTRL_DEB, each package's own
#   share/doc/<package>)
# The internal static libraries, tests, the other examples and benchmarks are
# never installed.
#
# Components, one Debian package each (scripts/package.sh):
#   lib  -> libvek-ctrl1     the two shared libraries
#   dev  -> libvek-ctrl-dev  headers, unversioned links, CMake package, .pc files
#   tool -> vekctl           the command-line tool
#   python -> python3-vek-ctrl the Python package (see the block below)

include(CMakePackageConfigHelpers)

# scripts/package.sh builds the Debian packages with -DVEK_CTRL_DEB=ON and the
# prefix /usr.
option(VEK_CTRL_DEB "Build for the Debian packages: copyright and changelog files, vek_ctrl.pc with its absolute prefix" OFF)

if(WIN32)
  set(_vek_shared vek_ctrlDLL)
  set(VEK_CTRL_DOC_DIR . CACHE STRING "Where README.md and LICENSE are installed")
else()
  set(_vek_shared vek_ctrl)
  set(VEK_CTRL_DOC_DIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Where README.md and LICENSE are installed")
endif()
set(VEK_CTRL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vek_ctrl)

# Both libraries in one export set: vek_ctrl::vek_ctrl and vek_ctrl::watch.
install(TARGETS ${_vek_shared} vek_ctrl_watch EXPORT vek_ctrlTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/vek_ctrl.h ${PROJECT_SOURCE_DIR}/include/vek_ctrl_watch.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/boundary/vek_ctrlDLL.def
                ${PROJECT_SOURCE_DIR}/src/watch/vek_ctrl_watch.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  foreach(_vek_implib IN ITEMS "${VEK_CTRL_MSVC_IMPLIB}" "${VEK_CTRL_WATCH_MSVC_IMPLIB}"
                                 "${VEK_CTRL_STDCALL_MSVC_IMPLIB}")
    if(_vek_implib)
      install(FILES ${_vek_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    endif()
  endforeach()
  # 32-bit: the stdcall companion, its import libraries and their .def.
  if(TARGET vek_ctrl_stdcall)
    install(TARGETS vek_ctrl_stdcall LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
    install(FILES ${VEK_CTRL_STDCALL_MINGW_IMPLIB} ${VEK_CTRL_STDCALL_DEF}
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  endif()
endif()
if(TARGET vekctl)
  install(TARGETS vekctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# --- Documentation: the README's tree, and vekctl(1) ----------------------------
# README.md and every document and sample its links lead to, each in the
# place it has in the source tree, so that every relative link of every
# installed Markdown file finds its file (scripts/check_doc_links.py checks
# the packages).  Debian: in libvek-ctrl-dev's and vekctl's doc folders (each
# package's documentation in its own folder); elsewhere in VEK_CTRL_DOC_DIR
# (the top folder on Windows).  The C# declarations and peer are among them.
# vekctl(1) is made by help2man from the built vekctl's --help and --version,
# with each command's --help and the examples of docs/vekctl.md as sections of
# their own (native builds only: a cross-built vekctl cannot run here); the
# Debian packages require it.
set(_vek_doc_tree README.md LICENSE CHANGELOG.md CONTRIBUTING.md
  docs/guide.md docs/design.md docs/windows.md docs/vekctl.md
  bench/README.md bench/watch-latency.png tests/model/README.md tests/reliability/README.md
  bindings/python/README.md
  bindings/csharp/README.md bindings/csharp/VekCtrl.cs bindings/csharp/Peer.cs
  examples/c/host.c examples/c/peer.c)
function(vek_install_doc_tree destination component)
  foreach(_file IN LISTS _vek_doc_tree)
    get_filename_component(_dir ${_file} DIRECTORY)
    if(_dir STREQUAL "examples/c")
      set(_dir examples)            # host.c and peer.c: examples/ beside README.md
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/${_file}
      DESTINATION ${destination}/${_dir} COMPONENT ${component})
  endforeach()
endfunction()
if(WIN32)
  # A user's documents only: the contributors' stay in the source tree
  # (cmake/windows_docs.cmake turns the links to them into text).
  list(REMOVE_ITEM _vek_doc_tree CONTRIBUTING.md bench/README.md bench/watch-latency.png
       tests/model/README.md tests/reliability/README.md)
endif()
if(VEK_CTRL_DEB AND NOT WIN32)
  vek_install_doc_tree(${CMAKE_INSTALL_DATAROOTDIR}/doc/libvek-ctrl-dev dev)
  vek_install_doc_tree(${CMAKE_INSTALL_DATAROOTDIR}/doc/vekctl tool)
else()
  vek_install_doc_tree(${VEK_CTRL_DOC_DIR} dev)
endif()
if(TARGET vekctl AND NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  find_program(VEK_HELP2MAN help2man)
  find_program(VEK_MAN_GZIP gzip)
  if(VEK_HELP2MAN AND VEK_MAN_GZIP)
    set(_vek_man ${CMAKE_CURRENT_BINARY_DIR}/vekctl.1)
    # Each command's --help and the manual's examples, as sections of the page.
    set(_vek_man_sections ${CMAKE_CURRENT_BINARY_DIR}/vekctl-sections.h2m)
    add_custom_command(OUTPUT ${_vek_man}.gz ${_vek_man}
      COMMAND ${CMAKE_COMMAND} -DVEKCTL=$<TARGET_FILE:vekctl>
        -DDOC=${PROJECT_SOURCE_DIR}/docs/vekctl.md -DOUT=${_vek_man_sections}
        -P ${PROJECT_SOURCE_DIR}/tools/vekctl/man_sections.cmake
      COMMAND ${VEK_HELP2MAN} --no-info --output=${_vek_man}
        "--name=inspect, change and follow a vek_ctrl control file"
        --include=${PROJECT_SOURCE_DIR}/docs/vekctl.h2m --include=${_vek_man_sections}
        $<TARGET_FILE:vekctl>
      COMMAND ${VEK_MAN_GZIP} -9nkf ${_vek_man}
      DEPENDS vekctl ${PROJECT_SOURCE_DIR}/docs/vekctl.h2m ${PROJECT_SOURCE_DIR}/docs/vekctl.md
        ${PROJECT_SOURCE_DIR}/tools/vekctl/man_sections.cmake
      COMMENT "vekctl(1) from vekctl --help and each command's" VERBATIM)
    add_custom_target(vekctl_man ALL DEPENDS ${_vek_man}.gz)
    install(FILES ${_vek_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    if(VEK_CTRL_BUILD_TESTS)
      add_test(NAME vekctl_man_test COMMAND ${CMAKE_COMMAND} -DVEKCTL=$<TARGET_FILE:vekctl>
        -DMAN=${_vek_man} -DDOC=${PROJECT_SOURCE_DIR}/docs/vekctl.md
        -P ${PROJECT_SOURCE_DIR}/tests/vekctl/check_man.cmake)
    endif()
  elseif(VEK_CTRL_DEB)
    message(FATAL_ERROR "the vekctl package needs help2man and gzip for vekctl(1)")
  endif()
endif()
# --- end of the documentation -------------------------------------------------

# CMake package.
install(EXPORT vek_ctrlTargets NAMESPACE vek_ctrl::
  DESTINATION ${VEK_CTRL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vek_ctrlConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrlConfig.cmake
  INSTALL_DESTINATION ${VEK_CTRL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vek_ctrlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrlConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrlConfigVersion.cmake
  DESTINATION ${VEK_CTRL_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so the file
# stays right after `cmake --install --prefix` or unpacking a zip elsewhere.
set(_vek_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${_vek_pc_dir}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "vek_ctrl.pc needs relative CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR")
endif()
file(RELATIVE_PATH _vek_pc_to_prefix /prefix/${_vek_pc_dir} /prefix)
set(VEK_CTRL_PC_PREFIX "\${pcfiledir}/${_vek_pc_to_prefix}")
string(REGEX REPLACE "/$" "" VEK_CTRL_PC_PREFIX "${VEK_CTRL_PC_PREFIX}")
if(VEK_CTRL_DEB)
  # A system package: the prefix as it is, so that pkg-config leaves out
  # the system's own directories.
  set(VEK_CTRL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
# One .pc file per library: `pkg-config --libs vek_ctrl vek_ctrl_watch` for
# a program that uses both.
if(WIN32)
  set(VEK_CTRL_PC_LIB vek_ctrlDLL)
else()
  set(VEK_CTRL_PC_LIB vek_ctrl)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_ctrl.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrl.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vek_ctrl_watch.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrl_watch.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrl.pc ${CMAKE_CURRENT_BINARY_DIR}/vek_ctrl_watch.pc
  DESTINATION ${_vek_pc_dir} COMPONENT dev)

# --- Python package (bindings/python) ----------------------------------------
# The pure-Python package vek_ctrl, installed into VEK_CTRL_PYTHON_DIR/vek_ctrl:
# Debian package python3-vek-ctrl -> /usr/lib/python3/dist-packages, with its
# README and examples in its own doc folder; Windows -> bindings/python/ (its
# place in the source tree, where the README's links look for it) with copies
# of the DLLs inside the package's folder, where it looks for them first.  Other
# installs leave it out unless VEK_CTRL_PYTHON_DIR names a place.
if(WIN32)
  set(_vek_python_dir bindings/python)
elseif(VEK_CTRL_DEB)
  set(_vek_python_dir lib/python3/dist-packages)
else()
  set(_vek_python_dir "")
endif()
set(VEK_CTRL_PYTHON_DIR "${_vek_python_dir}" CACHE STRING
  "Where the Python package vek_ctrl is installed (relative to the prefix; empty: not at all)")
set(_vek_python_deb "")
if(VEK_CTRL_PYTHON_DIR)
  set(_vek_py ${PROJECT_SOURCE_DIR}/bindings/python)
  # _version.py: the version include/vek_ctrl.h gives (PROJECT_VERSION is
  # read from there), as setup.py writes it for pip.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_version.py
    "\"\"\"Written by the build from include/vek_ctrl.h.\"\"\"\nversion = '${PROJECT_VERSION}'\n")
  install(FILES ${_vek_py}/vek_ctrl/__init__.py ${_vek_py}/vek_ctrl/_native.py
                ${_vek_py}/vek_ctrl/_record.py ${_vek_py}/vek_ctrl/_watch.py
                ${_vek_py}/vek_ctrl/_header.py ${_vek_py}/vek_ctrl/py.typed
                ${CMAKE_CURRENT_BINARY_DIR}/python/_version.py
    DESTINATION ${VEK_CTRL_PYTHON_DIR}/vek_ctrl COMPONENT python)
  if(WIN32)
    install(TARGETS ${_vek_shared} vek_ctrl_watch
      RUNTIME DESTINATION ${VEK_CTRL_PYTHON_DIR}/vek_ctrl COMPONENT python)
    set(_vek_python_doc ${VEK_CTRL_PYTHON_DIR})
  else()
    set(_vek_python_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-vek-ctrl)
  endif()
  if(NOT _vek_python_doc STREQUAL "bindings/python")  # there already in the doc tree
    install(FILES ${_vek_py}/README.md DESTINATION ${_vek_python_doc} COMPONENT python)
  endif()
  install(PROGRAMS ${_vek_py}/examples/host.py ${_vek_py}/examples/peer.py
    DESTINATION ${_vek_python_doc}/examples COMPONENT python)
  if(VEK_CTRL_DEB AND NOT WIN32)
    set(_vek_python_deb python python3-vek-ctrl)
  endif()
endif()
# --- end of the Python package ------------------------------------------------

# Debian packages (CPack DEB, one per component).
set(VEK_CTRL_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
set(VEK_CTRL_DEB_MAINTAINER "vek_ctrl developers <vek-ctrl@users.noreply.github.com>"
  CACHE STRING "Maintainer field of the Debian packages")
set(_vek_deb_version ${PROJECT_VERSION}-${VEK_CTRL_DEB_REVISION})
set(_vek_deb_packages lib libvek-ctrl1 dev libvek-ctrl-dev tool vekctl ${_vek_python_deb})
if(VEK_CTRL_DEB AND NOT WIN32)
  find_program(VEK_GZIP gzip REQUIRED)
  string(TIMESTAMP _vek_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(_vek_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian-docs)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE _vek_license)
  string(REGEX REPLACE "\n\n" "\n.\n" _vek_license_para "${_vek_license}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" _vek_license_para "${_vek_license_para}")
  string(REGEX REPLACE "\n+$" "" _vek_license_para "${_vek_license_para}")
  while(_vek_deb_packages)
    list(POP_FRONT _vek_deb_packages _component _package)
    file(MAKE_DIRECTORY ${_vek_deb_dir}/${_package})
    file(WRITE ${_vek_deb_dir}/${_package}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vek_ctrl

Files: *
Copyright: vek_ctrl developers
License: MIT
 ${_vek_license_para}
")
    file(WRITE ${_vek_deb_dir}/${_package}/changelog.Debian
"${_package} (${_vek_deb_version}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${VEK_CTRL_DEB_MAINTAINER}  ${_vek_deb_date}
")
    execute_process(COMMAND ${VEK_GZIP} -9nf changelog.Debian
      WORKING_DIRECTORY ${_vek_deb_dir}/${_package} COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${_vek_deb_dir}/${_package}/copyright ${_vek_deb_dir}/${_package}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
  endwhile()
endif()

set(CPACK_PACKAGE_NAME vek_ctrl)
set(CPACK_PACKAGE_VENDOR "vek_ctrl developers")
set(CPACK_PACKAGE_CONTACT "${VEK_CTRL_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEK_CTRL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEK_CTRL_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

# Descriptions: the synopsis on the first line, then the long text (CPack
# indents it and marks the empty line between paragraphs).
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvek-ctrl1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The dynamic linker's cache is refreshed by dpkg's trigger.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION
"control record shared by a host and a peer program
vek_ctrl lets two cooperating processes, a host application and a peer
program, share one fixed-size 1752-byte control record kept in a file,
each transfer under an exclusive byte-range lock.

This package holds the shared libraries: libvek_ctrl, which reads and
writes the record, and libvek_ctrl_watch, which sleeps until the other
side has written it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvek-ctrl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvek-ctrl1 (= ${_vek_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"control record shared by a host and a peer program - development files
vek_ctrl lets two cooperating processes, a host application and a peer
program, share one fixed-size 1752-byte control record kept in a file,
each transfer under an exclusive byte-range lock.

This package holds the headers, the CMake package (vek_ctrl::vek_ctrl,
vek_ctrl::watch), the pkg-config files (vek_ctrl, vek_ctrl_watch), a
C host and peer as examples, and the C# declarations (with the watch) and
a C# peer.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vekctl)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
"inspect, change and follow a vek_ctrl control file
vekctl shows, sets, watches and waits for the fields of the control record
that a vek_ctrl host application and its peer program share, and checks or
creates the control file.")

# --- Python package (bindings/python): python3-vek-ctrl -----------------------
if(_vek_python_deb)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vek-ctrl)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libvek-ctrl1 (= ${_vek_deb_version})")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"control record shared by a host and a peer program - Python 3 module
vek_ctrl lets two cooperating processes, a host application and a peer
program, share one fixed-size 1752-byte control record kept in a file,
each transfer under an exclusive byte-range lock.

This package holds the Python module vek_ctrl (ctypes over the shared
library) with an example host and peer.")
endif()
# --- end of the Python package ------------------------------------------------

# --- Windows: the text files with CR LF, the documents' links ------------------
# Last, once every file is in place: the documents, samples, headers and
# .def files that a Windows user opens (cmake/windows_docs.cmake).
if(WIN32)
  set(_vek_windows_text)
  foreach(_file IN LISTS _vek_doc_tree)
    if(_file MATCHES "\\.(md|c|cs)$" OR _file STREQUAL "LICENSE")
      string(REPLACE "examples/c/" "examples/" _file "${_file}")
      list(APPEND _vek_windows_text ${VEK_CTRL_DOC_DIR}/${_file})
    endif()
  endforeach()
  list(APPEND _vek_windows_text ${CMAKE_INSTALL_INCLUDEDIR}/vek_ctrl.h
       ${CMAKE_INSTALL_INCLUDEDIR}/vek_ctrl_watch.h ${CMAKE_INSTALL_LIBDIR}/vek_ctrlDLL.def
       ${CMAKE_INSTALL_LIBDIR}/vek_ctrl_watch.def)
  if(TARGET vek_ctrl_stdcall)
    list(APPEND _vek_windows_text ${CMAKE_INSTALL_LIBDIR}/vek_ctrl_stdcall.def)
  endif()
  list(TRANSFORM _vek_windows_text REPLACE "^\\./" "")
  install(CODE "set(PREFIX \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(FILES \"${_vek_windows_text}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/windows_docs.cmake\")" COMPONENT dev)
endif()

include(CPack)
