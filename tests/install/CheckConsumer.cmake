# cmake -DBUILD_DIR=<build dir> -DWORK=<empty folder> -DEXAMPLE=<examples/cpp> -P CheckConsumer.cmake
# Installs the build into WORK/prefix, then builds a tool against what was installed there,
# as its author would: with the CMake package (the C++ example), and with the pkg-config file.
file(REMOVE_RECURSE ${WORK})
set(PREFIX ${WORK}/prefix)
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
file(GLOB_RECURSE config ${PREFIX}/*/kobuConfig.cmake)
file(GLOB_RECURSE pc ${PREFIX}/*/pkgconfig/kobu-client.pc)
file(GLOB_RECURSE archive ${PREFIX}/*/libkobu-client.a)
if(NOT EXISTS ${PREFIX}/include/kobu/Client.h OR NOT config OR NOT pc OR NOT archive)
  message(FATAL_ERROR "the client library's files were not all installed under ${PREFIX}: "
                      "header, kobuConfig.cmake '${config}', kobu-client.pc '${pc}', library '${archive}'")
endif()
# Only the public header: nothing of the daemon's own headers is needed or installed.
file(GLOB_RECURSE headers RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT headers STREQUAL "kobu/Client.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()

run("configuring the example against the CMake package"
    ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/cmake-consumer -DCMAKE_PREFIX_PATH=${PREFIX})
run("building the example" ${CMAKE_COMMAND} --build ${WORK}/cmake-consumer)

# Only the installed file is found, as for a user whose system has no .pc file of cJSON's;
# without --static, as most users ask.
get_filename_component(pcdir ${pc} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
set(ENV{PKG_CONFIG_PATH} "")
execute_process(COMMAND pkg-config --cflags --libs kobu-client
                RESULT_VARIABLE result OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config kobu-client failed: ${error}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run("building the example with pkg-config's flags (${flags})"
    c++ ${EXAMPLE}/tool.cpp -o ${WORK}/pc-consumer ${flags})
file(REMOVE_RECURSE ${WORK})
