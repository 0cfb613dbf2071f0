# Cross build for the device: 64-bit ARM Linux, with Debian's cross compiler
# and the arm64 multiarch libraries (dpkg --add-architecture arm64).  Tests
# run under qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# FindOpenSSL asks pkg-config first; without this it finds the build
# machine's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs (compilers, qemu, readelf) come from the build machine; libraries
# and headers only from the arm64 tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(DEVCRED_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DEVCRED_QEMU_AARCH64})
