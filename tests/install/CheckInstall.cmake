# cmake -DBUILD_DIR=<build dir> -DPREFIX=<empty folder to install into> -P CheckInstall.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install failed (${result}):\n${output}")
endif()

foreach(program kobu-daemon kobu-client)
  if(NOT EXISTS ${PREFIX}/bin/${program} OR IS_DIRECTORY ${PREFIX}/bin/${program})
    message(FATAL_ERROR "${PREFIX}/bin/${program} was not installed")
  endif()
endforeach()
foreach(file share/doc/kobu-daemon/README.md share/doc/kobu-daemon/docs/protocol.md
             share/doc/kobu-daemon/docs/configuration.md share/doc/kobu-daemon/copyright share/man/man1/kobu-daemon.1.gz
             share/man/man1/kobu-client.1.gz lib/systemd/user/kobu-daemon.socket)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${PREFIX}/${file} was not installed")
  endif()
endforeach()
# The service names the daemon where this installation put it.
file(STRINGS ${PREFIX}/lib/systemd/user/kobu-daemon.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${PREFIX}/bin/kobu-daemon")
  message(FATAL_ERROR "kobu-daemon.service starts '${exec}', not ${PREFIX}/bin/kobu-daemon")
endif()

# The installed programs run from there, not only exist.
execute_process(COMMAND ${PREFIX}/bin/kobu-daemon --version
                RESULT_VARIABLE result OUTPUT_VARIABLE version)
if(NOT result EQUAL 0 OR NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "installed kobu-daemon --version gave ${result}: '${version}'")
endif()
execute_process(COMMAND ${PREFIX}/bin/kobu-client --port 0 RESULT_VARIABLE result INPUT_FILE /dev/null
                OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 127 OR NOT result MATCHES "^[0-9]+$")
  message(FATAL_ERROR "installed kobu-client did not run: ${result}")
endif()

file(REMOVE_RECURSE ${PREFIX})
