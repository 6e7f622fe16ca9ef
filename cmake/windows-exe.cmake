# What vrxport.exe carries beside its code: a version resource, shown in
# Explorer (Properties > Details), and an application manifest; and what it
# leaves out: debug sections and the time of the link, so that every build of
# the same sources gives the same bytes.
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
