# Run by CPack on the staged tree before it is packed: adds the files every
# Debian package carries and compresses the manual page and the user's guide,
# as Debian wants them.
# Other generators get the tree as installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
find_program(GZIP gzip REQUIRED)

# gzip -9n: best compression, no name or time stamp, so the bytes are the
# same on every build.
function(compress file)
  execute_process(COMMAND "${GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${file}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(MAKE_DIRECTORY "${doc}")
file(READ "${CPACK_VRXPORT_SOURCE_DIR}/LICENSE" license)
file(WRITE "${doc}/copyright"
  "${CPACK_PACKAGE_NAME}: ${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n\n${license}")
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(WRITE "${doc}/changelog.Debian"
  "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${CPACK_VRXPORT_CHANGELOG_DATE}\n")
compress("${doc}/changelog.Debian")
# Debian compresses documents in /usr/share/doc; the user's guide is one.
compress("${doc}/README.md")

# The notes and comments a plain strip leaves in the program are of no use.
file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_VRXPORT_STRIP}" --remove-section=.comment
                          --remove-section=.note "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# A cross build's programs need no library but the C library (the C++ and
# GCC runtimes are linked in); the version they need is the newest symbol
# version they use, as the C library's symbols file would say.
if(CPACK_VRXPORT_CROSS_OBJDUMP)
  set(libc_version 2.0)
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_VRXPORT_CROSS_OBJDUMP}" -p -T "${program}"
                    OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
    string(REGEX REPLACE "NEEDED +" "" needed "${needed}")
    if(NOT needed STREQUAL "libc.so.6")
      message(FATAL_ERROR "${program} needs ${needed}, not the C library alone")
    endif()
    string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+" symbol_versions "${dump}")
    foreach(symbol_version IN LISTS symbol_versions)
      string(REPLACE "GLIBC_" "" symbol_version "${symbol_version}")
      if(symbol_version VERSION_GREATER libc_version)
        set(libc_version ${symbol_version})
      endif()
    endforeach()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${libc_version})")
endif()

file(GLOB pages "${root}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()
