# Installation of what the daemon finds at its built-in places: the programs below /usr/bin (the
# daemon, its links, the helpers and the simulator install themselves from their directories), the
# tools directory /var/Vedizodez/bin with links to the system's cdrecord, mkisofs, readcd and
# cdrdao, the web directory /var/Vedizodez/http, the data directories, the configuration
# directory /etc/Vedizodez with an example configuration, the MIME table and an empty accounts
# file, and the systemd unit. Included before GNUInstallDirs, so that the default prefix is the
# daemon's /usr.
include_guard(GLOBAL)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix; the daemon looks in /usr/bin" FORCE)
endif()

set(VZ_CONFIG_DIR "/etc/Vedizodez" CACHE PATH "Configuration directory (CONFIGDIR)")
set(VZ_TOOLS_DIR "/var/Vedizodez/bin" CACHE PATH "Tools directory (TOOLSDIR)")
set(VZ_HTTP_DIR "/var/Vedizodez/http" CACHE PATH "Web directory (HTTPDIR)")
set(VZ_SYSTEMD_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit goes")
set(VZ_DAEMON_USER "vynserve" CACHE STRING "User the daemon runs as; owns its data directories")

install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/http/ DESTINATION ${VZ_HTTP_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/etc/Vedizodez.conf.example DESTINATION ${VZ_CONFIG_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/etc/Vedizodez.service DESTINATION ${VZ_SYSTEMD_DIR})
# The MIME table of the page server; one the administrator has is kept.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${VZ_CONFIG_DIR}/mime.types\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${VZ_CONFIG_DIR}/mime.types\")
  else()
    file(INSTALL \"${CMAKE_SOURCE_DIR}/etc/mime.types\" DESTINATION \"${VZ_CONFIG_DIR}\")
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md DESTINATION share/doc/vedizodez
        OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/docs/ADMIN.md DESTINATION share/doc/vedizodez OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/man/Vedizodez.8 ${CMAKE_SOURCE_DIR}/man/Rodovuruz.8
              ${CMAKE_SOURCE_DIR}/man/Zararirevo.8 DESTINATION share/man/man8)

# The tools the daemon always runs from its tools directory, linked to Debian's programs. An
# existing file there is left alone: the administrator may have put a set-user-id copy in place.
install(CODE "
  set(tools \"\$ENV{DESTDIR}${VZ_TOOLS_DIR}\")
  file(MAKE_DIRECTORY \"\${tools}\")
  foreach(pair cdrecord:wodim mkisofs:genisoimage readcd:readom cdrdao:cdrdao)
    string(REPLACE \":\" \";\" names \"\${pair}\")
    list(GET names 0 name)
    list(GET names 1 program)
    if(NOT EXISTS \"\${tools}/\${name}\" AND NOT IS_SYMLINK \"\${tools}/\${name}\")
      message(STATUS \"Installing: \${tools}/\${name} -> /usr/bin/\${program}\")
      file(CREATE_LINK \"/usr/bin/\${program}\" \"\${tools}/\${name}\" SYMBOLIC)
    endif()
  endforeach()")

# The data directories and the accounts file, given to the daemon's user when installing as root
# and that user exists. An existing accounts file is never touched.
install(CODE "
  set(root \"\$ENV{DESTDIR}\")
  set(dirs /var/spool/Vedizodez /var/log/Vedizodez /var/Vedizodez/projects /var/Vedizodez/export)
  foreach(dir \${dirs})
    file(MAKE_DIRECTORY \"\${root}\${dir}\")
  endforeach()
  set(accounts \"\${root}${VZ_CONFIG_DIR}/accounts\")
  if(NOT EXISTS \"\${accounts}\")
    file(TOUCH \"\${accounts}\")
    file(CHMOD \"\${accounts}\" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE installer OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND id -u ${VZ_DAEMON_USER} RESULT_VARIABLE known OUTPUT_QUIET ERROR_QUIET)
  if(installer STREQUAL \"0\" AND known EQUAL 0)
    foreach(dir \${dirs})
      execute_process(COMMAND chown -R ${VZ_DAEMON_USER} \"\${root}\${dir}\")
    endforeach()
    execute_process(COMMAND chown ${VZ_DAEMON_USER} \"\${accounts}\")
  else()
    message(STATUS \"Give the data directories and \${accounts} to the daemon's user: chown -R ${VZ_DAEMON_USER} ...\")
  endif()")
