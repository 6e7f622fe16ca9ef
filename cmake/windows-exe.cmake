# What vrxport.exe carries beside its code: a version resource, shown in
# Explorer (Properties > Details), and an application manifest; and what it
# leaves out: debug sections, the mark of debug information kept elsewhere, and
# the time of the link, so that every build of the same sources gives the same
# bytes.
enable_language(RC)

file(STRINGS LICENSE VRXPORT_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
set(VRXPORT_VENDOR "${CPACK_PACKAGE_VENDOR}")
set(VRXPORT_DESCRIPTION "VURO data file header converter")
set(VRXPORT_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(REPLACE "." "," VRXPORT_VERSION_COMMAS "${VRXPORT_VERSION_QUAD}")
set(VRXPORT_MANIFEST "${PROJECT_BINARY_DIR}/vrxport.exe.manifest")
configure_file(resources/vrxport.exe.manifest "${VRXPORT_MANIFEST}" @ONLY)
configure_file(resources/vrxport.rc.in "${PROJECT_BINARY_DIR}/vrxport.rc" @ONLY)
target_sources(vrxport PRIVATE "${PROJECT_BINARY_DIR}/vrxport.rc")
# The resource script names the manifest by its path.
set_property(SOURCE "${PROJECT_BINARY_DIR}/vrxport.rc" APPEND PROPERTY OBJECT_DEPENDS
  "${VRXPORT_MANIFEST}")

target_link_options(vrxport PRIVATE $<$<NOT:$<CONFIG:Debug>>:-s> LINKER:--no-insert-timestamp)
# The linker marks an image without debug sections as one whose debug
# information went to a separate file; there is none, and the mark only
# misleads (`file` calls the .exe "stripped to external PDB"). It is taken off
# the built program and, after `install --strip` has stripped it again, off
# the installed one.
find_program(VRXPORT_PERL perl REQUIRED)
set(clear_debug_stripped "${PROJECT_SOURCE_DIR}/cmake/pe-clear-debug-stripped.pl")
add_custom_command(TARGET vrxport POST_BUILD
  COMMAND "${VRXPORT_PERL}" "${clear_debug_stripped}" "$<TARGET_FILE:vrxport>" VERBATIM)
install(CODE "execute_process(COMMAND \"${VRXPORT_PERL}\" \"${clear_debug_stripped}\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:vrxport>\" COMMAND_ERROR_IS_FATAL ANY)")
