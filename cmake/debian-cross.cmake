# Cross-building with Debian's cross compilers and the target's libraries from
# multiarch (libgtest-dev:<arch> and the like), included by the per-target
# files beside this one, which set ORVEX_TRIPLE, ORVEX_PROCESSOR,
# ORVEX_DEB_ARCH and ORVEX_QEMU. The built programs run through qemu-user:
# CMake and ctest start the test program through the emulator; the programs
# the tests start in turn need the kernel's binfmt handler for the target
# (binfmt_misc), which .ci/run registers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVEX_PROCESSOR})
set(CMAKE_C_COMPILER ${ORVEX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVEX_TRIPLE})
# The target's own libraries and package files, never the build host's.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
find_program(ORVEX_QEMU_PROGRAM ${ORVEX_QEMU}-static)
if(ORVEX_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_QEMU_PROGRAM})
endif()
# The Debian package names the target's architecture.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVEX_DEB_ARCH})
