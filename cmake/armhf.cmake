# Debian armhf (32-bit ARM, hard float): cmake --preset armhf.
set(ORVEX_TRIPLE arm-linux-gnueabihf)
set(ORVEX_PROCESSOR arm)
set(ORVEX_DEB_ARCH armhf)
set(ORVEX_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
