# The manual pages in docs/, shipped in every artifact: as they are on Linux,
# each as NAME.html on Windows (cmake/user-docs.cmake). Included by the build
# and by cmake/user-docs.cmake.
set(VRXPORT_MANUAL_PAGES vrxport.1)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../docs/vrxport-safety.7")
  list(APPEND VRXPORT_MANUAL_PAGES vrxport-safety.7)
endif()
