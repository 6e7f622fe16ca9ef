# Shared by the Linux cross toolchain files, which set CMAKE_SYSTEM_PROCESSOR
# (the first part of the GNU triplet) and VRXPORT_QEMU, the qemu-user program
# that runs the target's programs here. Uses Debian's g++-TRIPLET packages.
set(CMAKE_SYSTEM_NAME Linux)
set(VRXPORT_TRIPLET ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${VRXPORT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VRXPORT_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VRXPORT_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without binfmt_misc the kernel cannot start the target's programs: qemu-user
# runs them, with the target's loader and libraries from the cross packages.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VRXPORT_QEMU_PATH ${VRXPORT_QEMU})
  if(VRXPORT_QEMU_PATH)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VRXPORT_QEMU_PATH} -L /usr/${VRXPORT_TRIPLET})
  endif()
endif()
