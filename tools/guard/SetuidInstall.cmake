# Installation of a helper that runs set-user-id root on behalf of the daemon: owner root, group
# VZ_DAEMON_GROUP, mode 4750, so that only root and the daemon's group can start it. CMake cannot
# change owners itself, so the ownership is set by a step that works only when installing as root.
include_guard(GLOBAL)

set(VZ_DAEMON_GROUP "vynserve" CACHE STRING
    "Group of the daemon; with root, the only one allowed to run the set-user-id helpers")

function(vz_install_setuid_helper target)
  set(sanitized 0)
  if(VZ_SANITIZE)
    set(sanitized 1)
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  install(CODE "
    set(helper \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE installer OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(${sanitized} EQUAL 1)
      # The sanitizer runtimes read their options (log files among them) from the environment
      # before main runs, which no set-user-id program may do.
      message(WARNING \"\${helper} is a sanitizer build and is not made set-user-id; build without VZ_SANITIZE to install it\")
    elseif(installer STREQUAL \"0\")
      execute_process(COMMAND chown root:${VZ_DAEMON_GROUP} \"\${helper}\" RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        # chown clears the set-user-id bit, so the mode comes last.
        execute_process(COMMAND chmod 4750 \"\${helper}\")
      else()
        message(WARNING \"\${helper}: group ${VZ_DAEMON_GROUP} does not exist; create it, then run: chown root:${VZ_DAEMON_GROUP} \${helper} && chmod 4750 \${helper}\")
      endif()
    else()
      message(WARNING \"\${helper} is not installed set-user-id root (not installing as root); as root run: chown root:${VZ_DAEMON_GROUP} \${helper} && chmod 4750 \${helper}\")
    endif()")
endfunction()
