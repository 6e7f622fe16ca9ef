# Cross build for 32-bit x86 Linux, tested under qemu-i386 (the kernel here
# does not run 32-bit programs):
#   cmake -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VRXPORT_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
