# Install layout, and the Windows build's .zip. The Debian package is built
# from debian/, by dpkg-buildpackage.
include(GNUInstallDirs)

# The manual pages name the version they describe.
foreach(page vrxport.1 vrxport-safety.7)
  file(STRINGS docs/${page} man_title REGEX "^\\.TH ")
  if(NOT man_title MATCHES "\"vrxport ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "docs/${page} (${man_title}) is not the page of vrxport ${PROJECT_VERSION}")
  endif()
endforeach()

# The release's date, for the manual page: the time of the last commit, as
# SOURCE_DATE_EPOCH gives it (scripts/release.sh; dpkg-buildpackage sets it
# to the time of the Debian changelog's entry when it is not set) or git
# tells it; the time of the build only where neither can.
set(release_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(release_epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(build_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${release_epoch}")
string(TIMESTAMP VRXPORT_RELEASE_DATE "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${build_epoch}")

# The user's guide (README.md without its parts for developers) and the dated
# manual page, each in the edition for the platform built for, and for
# Windows both readable there: cmake/user-docs.cmake.
set(user_docs_dir "${PROJECT_BINARY_DIR}/user-docs")
include(cmake/manual-pages.cmake)
set(manual_sources ${VRXPORT_MANUAL_PAGES})
list(TRANSFORM manual_sources PREPEND docs/)
if(WIN32)
  find_program(VRXPORT_MANDOC mandoc REQUIRED)
  find_program(VRXPORT_PERL perl REQUIRED)
  set(user_docs_platform windows)
  set(user_docs README.txt LICENSE.txt)
  foreach(page ${VRXPORT_MANUAL_PAGES})
    cmake_path(GET page STEM LAST_ONLY stem)
    list(APPEND user_docs "${stem}.html")
  endforeach()
  # The Markdown the plain-text guide is made from, for the tests.
  set(unshipped_docs README.md)
else()
  set(VRXPORT_MANDOC "")
  set(VRXPORT_PERL "")
  set(user_docs_platform linux)
  set(user_docs README.md ${VRXPORT_MANUAL_PAGES})
  set(unshipped_docs "")
endif()
list(TRANSFORM user_docs PREPEND "${user_docs_dir}/")
list(TRANSFORM unshipped_docs PREPEND "${user_docs_dir}/")
add_custom_command(
  OUTPUT ${user_docs} ${unshipped_docs}
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT_DIR=${user_docs_dir}"
          "-DPLATFORM=${user_docs_platform}" "-DRELEASE_DATE=${VRXPORT_RELEASE_DATE}"
          "-DMANDOC=${VRXPORT_MANDOC}" "-DPERL=${VRXPORT_PERL}"
          -P "${PROJECT_SOURCE_DIR}/cmake/user-docs.cmake"
  DEPENDS README.md LICENSE ${manual_sources} cmake/user-docs.cmake cmake/manual-pages.cmake
          cmake/markdown-to-text.pl
  COMMENT "The user's guide and the manual pages"
  VERBATIM)
add_custom_target(user_docs ALL DEPENDS ${user_docs} ${unshipped_docs})

if(WIN32)
  # The .zip holds the program, the guide, the licence and the manual pages
  # at its root.
  install(TARGETS vrxport RUNTIME DESTINATION .)
  install(FILES ${user_docs} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS vrxport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(page ${VRXPORT_MANUAL_PAGES})
    string(REGEX REPLACE ".*\\." "" section "${page}")
    install(FILES "${user_docs_dir}/${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  install(FILES "${user_docs_dir}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME vrxport)
set(CPACK_PACKAGE_VENDOR "the vrxport developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert VURO data file headers between VER200 and VER210")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)

include(CPack)
