# Run by cmake --install, after the variables of CMakeLists.txt beside it.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# Programs in /usr keep their configuration in /etc, as GNUInstallDirs has it.
if(prefix STREQUAL "/usr")
  set(SYSCONFDIR /etc)
else()
  set(SYSCONFDIR "${prefix}/etc")
endif()
set(BINDIR "${prefix}/${devcred_bindir}")
set(SBINDIR "${prefix}/${devcred_sbindir}")
set(LIBEXECDIR "${prefix}/${devcred_libexecdir}")

foreach(unit poolfeed.service idstat-check.service)
  configure_file("${devcred_units_source}/${unit}.in" "${devcred_units_build}/${unit}" @ONLY)
endforeach()
file(INSTALL
  "${devcred_units_build}/poolfeed.service"
  "${devcred_units_build}/idstat-check.service"
  "${devcred_units_source}/idstat-check.timer"
  DESTINATION "${prefix}/lib/systemd/system")
# The settings are the integrator's once installed: a later install keeps them.
if(EXISTS "$ENV{DESTDIR}${SYSCONFDIR}/default/idstat-check")
  message(STATUS "Keeping: $ENV{DESTDIR}${SYSCONFDIR}/default/idstat-check")
else()
  file(INSTALL "${devcred_units_source}/idstat-check.env"
    DESTINATION "${SYSCONFDIR}/default" RENAME idstat-check)
endif()
