# The man pages, the init system files, and the Debian package of all of it:
#   cmake --build --preset release --target package     (amd64)
#   cmake --build --preset aarch64 --target package     (arm64)
add_subdirectory(man)
add_subdirectory(dist)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "device credential tools: keyreq, idstat, rootlist, poolfeed")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
keyreq makes the device's RSA key and a certificate signing request; idstat
reports on the device certificate or prints one word of its state for a
renewal script; rootlist lists a numbered series of CA certificates; poolfeed
feeds the hardware RNG into the kernel entropy pool at boot. With systemd
units and a SysV init script for poolfeed, and a systemd timer and a cron job
for a daily check of the certificate.")
set(DEVCRED_PACKAGE_MAINTAINER "Device credential tools maintainers <devcred@example.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${DEVCRED_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The package installs with prefix /usr under DESTDIR, so that the units are
# filled in with the paths the package gives (see dist/).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)

# The architecture of the programs, not of the build machine.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_CROSSCOMPILING)
  message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: "
                  "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE for the package")
endif()

# Depends from the libraries the programs link (libc6, libssl3, libstdc++6,
# libgcc-s1), with the versions their symbols need.  dpkg-shlibdeps finds the
# arm64 libraries of the cross build through dpkg's multiarch database.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# OpenSSL's tpm2 provider, which keyreq -t alone needs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS tpm2-openssl)

# The files in /etc (the environment file, the init script, the cron job) are
# the integrator's to edit: an upgrade keeps them.
list(JOIN DEVCRED_CONFFILES "\n" conffiles)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)

include(CPack)
