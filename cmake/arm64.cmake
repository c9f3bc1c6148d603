# Debian arm64 (64-bit ARM): cmake --preset arm64.
set(ORVEX_TRIPLE aarch64-linux-gnu)
set(ORVEX_PROCESSOR aarch64)
set(ORVEX_DEB_ARCH arm64)
set(ORVEX_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
