# Cross build for the device's CPU (32-bit ARM, hard float) with Debian's cross toolchain
# (g++-arm-linux-gnueabihf) and the armhf -dev packages of multiarch.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake
#
# Programs of the build run through qemu-arm (user mode): CTest and custom commands take the
# emulator from CMAKE_CROSSCOMPILING_EMULATOR, and the tests get it to start the project's own
# programs, so no binfmt_misc registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RIVA_CROSS_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${RIVA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RIVA_CROSS_TRIPLE}-g++)
# GCC notes at every std::vector<double> that GCC 7.1 changed how such arguments are passed; all
# the device's C++ is built by a newer compiler, so the notes only hide real diagnostics.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and packages come from the cross toolchain's sysroot (/usr/arm-linux-gnueabihf) and
# from the armhf directories of multiarch (/usr/lib/arm-linux-gnueabihf, picked by the library
# architecture), never from the host's x86_64 ones; programs (pkg-config, python3, ...) are the
# build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${RIVA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${RIVA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the armhf .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RIVA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run on the target's own Debian runtime from multiarch (libc6:armhf, libstdc++6:armhf,
# libssl3:armhf ... under /lib/arm-linux-gnueabihf, its loader at /lib/ld-linux-armhf.so.3), as on
# the device, so qemu maps no paths (-L /). With -L /usr/arm-linux-gnueabihf the cross
# toolchain's loader would load the multiarch libc.so.6 (the cross sysroot has no
# lib/arm-linux-gnueabihf), and a loader and libc of two glibc builds crash in pthread_create.
find_program(RIVA_QEMU_ARM qemu-arm)
if(RIVA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RIVA_QEMU_ARM} -L /)
endif()
