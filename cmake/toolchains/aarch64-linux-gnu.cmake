# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# libraries installed as :arm64 packages beside the machine's own
# (scripts/install-deps-aarch64). Programs the build or ctest runs go through
# qemu-user (CMAKE_CROSSCOMPILING_EMULATOR); its dynamic loader and libraries
# are the :arm64 packages' own, in the multiarch folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(KV_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KV_QEMU_AARCH64})

# pkg-config reads the :arm64 packages' files alone, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Headers and libraries of the target only; programs (python3, gzip, ...) of the
# machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
