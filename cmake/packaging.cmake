# Install layout and packages: a .deb for Linux, a .zip for the Windows build.
include(GNUInstallDirs)

# The manual page names the version it describes.
file(STRINGS docs/vrxport.1 man_title REGEX "^\\.TH ")
if(NOT man_title MATCHES "\"vrxport ${PROJECT_VERSION}\"")
  message(FATAL_ERROR "docs/vrxport.1 (${man_title}) is not the page of vrxport ${PROJECT_VERSION}")
endif()

# The release's date, for the manual page and the Debian changelog: the time
# of the last commit, as SOURCE_DATE_EPOCH gives it (scripts/release.sh) or
# git tells it; the time of the build only where neither can.
set(release_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(release_epoch STREQUAL "")
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(build_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${release_epoch}")
string(TIMESTAMP VRXPORT_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VRXPORT_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${build_epoch}")

# The user's guide (README.md without its parts for developers) and the dated
# manual page, each in the edition for the platform built for, and for
# Windows both readable there: cmake/user-docs.cmake.
set(user_docs_dir "${PROJECT_BINARY_DIR}/user-docs")
if(WIN32)
  find_program(VRXPORT_MANDOC mandoc REQUIRED)
  set(user_docs_platform windows)
  set(user_docs README.txt LICENSE.txt vrxport.html)
else()
  set(VRXPORT_MANDOC "")
  set(user_docs_platform linux)
  set(user_docs README.md vrxport.1)
endif()
list(TRANSFORM user_docs PREPEND "${user_docs_dir}/")
add_custom_command(
  OUTPUT ${user_docs}
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT_DIR=${user_docs_dir}"
          "-DPLATFORM=${user_docs_platform}" "-DRELEASE_DATE=${VRXPORT_RELEASE_DATE}"
          "-DMANDOC=${VRXPORT_MANDOC}"
          -P "${PROJECT_SOURCE_DIR}/cmake/user-docs.cmake"
  DEPENDS README.md LICENSE docs/vrxport.1 cmake/user-docs.cmake
  COMMENT "The user's guide and the manual page"
  VERBATIM)
add_custom_target(user_docs ALL DEPENDS ${user_docs})

if(WIN32)
  # The .zip holds the program, the guide, the licence and the manual at its
  # root.
  install(TARGETS vrxport RUNTIME DESTINATION .)
  install(FILES ${user_docs} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS vrxport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${user_docs_dir}/vrxport.1" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${user_docs_dir}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
endif()

set(VRXPORT_MAINTAINER "the vrxport developers <vrxport@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME vrxport)
set(CPACK_PACKAGE_VENDOR "the vrxport developers")
set(CPACK_PACKAGE_CONTACT "${VRXPORT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "convert VURO data file headers between VER200 and VER210")
set(CPACK_PACKAGE_DESCRIPTION
    "vrxport rewrites the header of every VURO data file (vuro000.vrx to
vuro224.vrx) in the working directory, in place, from the VER200 layout to
the VER210 layout or back. The body of each file is copied unchanged. Each
file is replaced in one atomic step, so that a failure, a crash or a power
loss leaves it either wholly old or wholly new. Line ends become CR LF, and
a Ctrl-Z ends the text: nothing after it is kept.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's package is for its target, not for this machine; its
# dependency is found by debian-files.cmake, as dpkg-shlibdeps knows only
# this machine's libraries.
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(debian_architectures aarch64 arm64 i686 i386 x86_64 amd64)
  list(FIND debian_architectures ${CMAKE_SYSTEM_PROCESSOR} index)
  math(EXPR index "${index} + 1")
  list(GET debian_architectures ${index} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_VRXPORT_CROSS_OBJDUMP "${CMAKE_OBJDUMP}")
endif()
# What Debian wants beside the installed files (copyright, changelog,
# compressed manual page) is added to the staged tree just before packing.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian-files.cmake")
set(CPACK_VRXPORT_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_VRXPORT_STRIP "${CMAKE_STRIP}")
set(CPACK_VRXPORT_CHANGELOG_DATE "${VRXPORT_RELEASE_TIME}")

include(CPack)
