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

# The settings file is the one home of the defaults; the cron job falls back
# to them where the file is absent.
file(STRINGS "${devcred_dist_source}/systemd/idstat-check.env" devcred_settings REGEX "^IDSTAT_[A-Z]+=")
foreach(setting IN LISTS devcred_settings)
  string(REGEX REPLACE "=.*" "" name "${setting}")
  string(REGEX REPLACE "^[^=]*=" "" value "${setting}")
  set(${name} "${value}")
endforeach()

# devcred_fill(TEMPLATE FOLDER NAME FILE|PROGRAM): TEMPLATE (in dist/, with
# .in if it names paths) filled in and installed as FOLDER/NAME.
function(devcred_fill template folder name kind)
  set(source "${devcred_dist_source}/${template}")
  if(EXISTS "${source}.in")
    configure_file("${source}.in" "${devcred_dist_build}/${template}" @ONLY)
    set(source "${devcred_dist_build}/${template}")
  endif()
  set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(kind STREQUAL PROGRAM)
    list(APPEND mode OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  file(INSTALL "${source}" DESTINATION "${folder}" RENAME "${name}" FILE_PERMISSIONS ${mode})
endfunction()

# The settings are the integrator's once installed: a later install keeps them.
if(EXISTS "$ENV{DESTDIR}${SYSCONFDIR}/default/idstat-check")
  message(STATUS "Keeping: $ENV{DESTDIR}${SYSCONFDIR}/default/idstat-check")
else()
  file(INSTALL "${devcred_dist_source}/systemd/idstat-check.env"
    DESTINATION "${SYSCONFDIR}/default" RENAME idstat-check)
endif()
