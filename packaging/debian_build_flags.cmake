# The flags Debian builds its packages with (dpkg-buildflags, every hardening feature on), for the
# build the package ships: the stack protector, fortified libc calls, relocations read-only and
# bound at start, debug information (split off into the -dbgsym package) and source paths written
# relative to the source tree, so that two checkouts build the same bytes.
option(HELLO_MODEL_DEBIAN_FLAGS "Build with dpkg-buildflags' flags, hardening=+all" OFF)

if(HELLO_MODEL_DEBIAN_FLAGS)
  # Run from the source tree: -ffile-prefix-map names the directory dpkg-buildflags runs in.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get ${kind}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE hello_model_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE hello_model_flags_status)
    if(NOT hello_model_flags_status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (package dpkg-dev)")
    endif()
  endforeach()
  # The Release type's -O3 comes after dpkg's -O2 and wins: bench/steady measured it faster for
  # /check (7.6 k instructions a request against 8.1 k) and the same for /say_hello.
  string(APPEND CMAKE_CXX_FLAGS " ${hello_model_CPPFLAGS} ${hello_model_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${hello_model_LDFLAGS}")
  endforeach()
endif()
