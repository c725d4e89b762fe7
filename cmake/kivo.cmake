# Helpers shared by every folder of the build.

# kivo_glob_sources(VAR dir...): the .cpp files of the given folders, and the C++ files generated
# from their Ragel grammars (.rl), which are produced at build time and never committed.
function(kivo_glob_sources var)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND result ${srcs})
    file(GLOB grammars CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.rl)
    foreach(rl IN LISTS grammars)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${rl})
      string(REGEX REPLACE "\\.rl$" ".cpp" out ${CMAKE_BINARY_DIR}/generated/${rel})
      get_filename_component(outdir ${out} DIRECTORY)
      # -G2 (goto code) unless the grammar asks otherwise on a line "// ragel-style: <flags>":
      # very large machines compile far faster as tables. A line "// ragel-style-sanitized: <flags>"
      # gives the style of sanitizer and fuzzer builds, where instrumenting a large goto machine
      # costs far more than compiling it, and speed matters less than the checks.
      set(style -G2)
      file(STRINGS ${rl} style_line LIMIT_COUNT 1 REGEX "^// ragel-style: ")
      if(style_line)
        string(REGEX REPLACE "^// ragel-style: " "" style "${style_line}")
        separate_arguments(style)
      endif()
      if(KIVO_SANITIZE OR KIVO_FUZZ)
        file(STRINGS ${rl} style_line LIMIT_COUNT 1 REGEX "^// ragel-style-sanitized: ")
        if(style_line)
          string(REGEX REPLACE "^// ragel-style-sanitized: " "" style "${style_line}")
          separate_arguments(style)
        endif()
      endif()
      # The style is read here, at configure time: a change of the grammar configures again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rl})
      # A grammar that includes machines of another .rl file is generated again when that changes.
      set(included)
      get_filename_component(rldir ${rl} DIRECTORY)
      file(STRINGS ${rl} include_lines REGEX "^[ \t]*include [A-Za-z_0-9]+ \"[^\"]+\\.rl\"")
      foreach(line IN LISTS include_lines)
        string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" inc "${line}")
        list(APPEND included ${rldir}/${inc})
      endforeach()
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
        COMMAND ${RAGEL_EXECUTABLE} ${style} -o ${out} ${rl}
        DEPENDS ${rl} ${included}
        COMMENT "ragel ${rel}")
      list(APPEND result ${out})
    endforeach()
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# kivo_tests(AREA area LIBS libs... [EXTRA_LABELS labels...] [PROPERTIES name value...]
#            [ALONE names...]): the *_test.cpp files of the calling folder as test programs,
# registered with CTest case by case and labelled with their area; PROPERTIES are further test
# properties of every case (fixtures, say). A file named *_peer_test.cpp drives an outside program
# and also gets "peer"; *_gui_test.cpp "gui"; *_slow_test.cpp "slow".
# The files of one folder and kind share one program, test_<folder> (test_<folder>_peer, ..._gui,
# ..._slow), compiled a few files at a time as one unit: nearly all of a test file's compile time
# is the headers it shares with its neighbours. A file's program is named in the variable
# test_target_<file name> of the caller. ALONE names files (without .cpp) that keep a program of
# their own, test_<area>_<name>: those whose program is built differently (another output name,
# sources of its own).
include(GoogleTest)
find_package(GTest REQUIRED)
# The tests' own code (not the libraries they test, nor the benchmarks) is optimised at -O1: the
# optimiser's later passes cost a fifth of each test program's compile, and two thirds of the
# build's compile time is test programs, whose speed nobody measures.
set(KIVO_TEST_OPTIMIZE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)
# Test files compiled together as one unit (0: a whole program at once, which shows every name two
# files of a program would clash on, whatever files come to share a unit later).
set(KIVO_TEST_UNITY_BATCH 8 CACHE STRING "test files of a program compiled as one unit")
# GIO loads the modules of the machine's module folder into every process that starts the toolkit
# or uses GIO: whatever the desktop installed (the GVfs client, the settings backend, proxy and TLS
# modules). The tests would run with code that differs from machine to machine, and fail on the
# modules' own faults (GVfs's lock use under the race detector). Every test program is pointed at
# an empty module folder of the build instead, and GIO runs on its built-in parts alone.
set(KIVO_TEST_GIO_MODULE_DIR ${CMAKE_BINARY_DIR}/tests/gio-modules)
file(MAKE_DIRECTORY ${KIVO_TEST_GIO_MODULE_DIR})

# kivo_test_environment(VAR [gui]): the variables (NAME=value items) that every program a test
# runs starts with, "gui" for a program on a display: GIO's empty module folder and the
# sanitizers' options of the build. The test programs get them through their emulator, and the
# tests of the scripts through their environment, so that the programs those start run as the
# test programs do.
function(kivo_test_environment var)
  set(variables GIO_MODULE_DIR=${KIVO_TEST_GIO_MODULE_DIR})
  if(KIVO_SANITIZE MATCHES "undefined")
    # Undefined behaviour is only reported and the program goes on, so a test would pass with
    # it: a report ends the program, with the stack that led there.
    list(APPEND variables UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
  endif()
  if("gui" IN_LIST ARGN AND KIVO_SANITIZE MATCHES "address")
    # The toolkit's system libraries keep memory for the life of the process, which the leak
    # checker reports at exit; they are told apart from the project's own leaks by name.
    list(APPEND variables LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/gui_lsan.supp)
  endif()
  if(KIVO_SANITIZE MATCHES "thread")
    # The system libraries' own races, told apart by name (tests/tsan.supp); every program, as
    # GLib's threads run in the programs without a display too.
    list(APPEND variables
      TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1)
  endif()
  set(${var} ${variables} PARENT_SCOPE)
endfunction()

function(kivo_tests)
  cmake_parse_arguments(K "" "AREA;TIMEOUT" "LIBS;EXTRA_LABELS;PROPERTIES;ALONE" ${ARGN})
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_util.cpp)
  string(REPLACE "." "_" area_id ${K_AREA})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${rel}" folder_id)
  # The folder's helpers are compiled once and their objects linked into each program (every
  # object, as when they were listed with each program: a helper may hold main or static set-up).
  set(helper_objects)
  if(helpers AND tests)
    string(MAKE_C_IDENTIFIER "testhelpers_tests/${rel}" helper_lib)
    if(NOT TARGET ${helper_lib})
      add_library(${helper_lib} OBJECT ${helpers})
      target_compile_options(${helper_lib} PRIVATE ${KIVO_TEST_OPTIMIZE})
      target_link_libraries(${helper_lib} PRIVATE ${K_LIBS} GTest::gtest Threads::Threads)
      target_include_directories(${helper_lib} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
      target_compile_definitions(${helper_lib} PRIVATE KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endif()
    set(helper_objects $<TARGET_OBJECTS:${helper_lib}>)
  endif()
  # Which program each file goes to.
  set(programs)
  set(alone_programs)
  foreach(t IN LISTS tests)
    get_filename_component(name ${t} NAME_WE)
    set(kind)
    if(name MATCHES "_(peer|gui|slow)_test$")
      set(kind ${CMAKE_MATCH_1})
    endif()
    if(name IN_LIST K_ALONE)
      set(exe test_${area_id}_${name})
      list(APPEND alone_programs ${exe})
    elseif(kind)
      set(exe test_${folder_id}_${kind})
    else()
      set(exe test_${folder_id})
    endif()
    if(NOT exe IN_LIST programs)
      list(APPEND programs ${exe})
      set(sources_${exe})
      set(kind_${exe} ${kind})
    endif()
    list(APPEND sources_${exe} ${t})
    set(test_target_${name} ${exe} PARENT_SCOPE)
  endforeach()
  foreach(exe IN LISTS programs)
    set(kind ${kind_${exe}})
    add_executable(${exe} ${sources_${exe}} ${helper_objects})
    if(NOT exe IN_LIST alone_programs)
      # Files of one unit see each other's `using namespace Ostrel`, after which a system header
      # met for the first time would find two iovec structs (the framework's and the system's):
      # those headers come first.
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${KIVO_TEST_UNITY_BATCH}
        UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <fcntl.h>\n#include <sys/socket.h>\n#include <sys/uio.h>")
      # A test's class derives from its file's fixture in an unnamed namespace: right in a file of
      # its own, which an included file now looks like to the compiler.
      target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
    endif()
    target_compile_options(${exe} PRIVATE ${KIVO_TEST_OPTIMIZE})
    target_link_libraries(${exe} PRIVATE ${K_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE KIVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      KIVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(labels ${K_AREA} ${K_EXTRA_LABELS} ${kind})
    # A list does not survive test discovery as one property value, so the labels are joined
    # into one ("ostrel.net/peer"); ctest -L matches labels as regular expressions, so both
    # "-L ostrel.net" and "-L peer" (and "-LE peer") select it.
    string(REPLACE ";" "/" labels "${labels}")
    # The variables of every case, set through the emulator (/usr/bin/env): a second variable in
    # the environment property does not survive test discovery.
    kivo_test_environment(variables ${kind})
    set(wrapper)
    if(kind STREQUAL "gui")
      # Listed and run on a private display and D-Bus session of their own (scripts/with-display).
      set(wrapper ${CMAKE_SOURCE_DIR}/scripts/with-display)
    endif()
    set(emulator /usr/bin/env ${variables} ${wrapper})
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT ${K_TIMEOUT} ${K_PROPERTIES})
  endforeach()
  set(test_programs ${programs} PARENT_SCOPE)
endfunction()

# kivo_bench(name sources... LIBS libs...): a Google Benchmark program under bench/. Benchmarks
# are not part of the default build (CI runs none of them, and building them cost a twentieth of
# its time): the target "benchmarks" builds them all, and ./scripts/test does so outside CI, so
# that every developer's run still finds a benchmark the code has left behind.
if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(kivo_bench name)
  cmake_parse_arguments(K "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} EXCLUDE_FROM_ALL ${K_UNPARSED_ARGUMENTS})
  add_dependencies(benchmarks ${name})
  target_link_libraries(${name} PRIVATE ${K_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# kivo_use_wx(target [components...]): compiles and links the target against wxWidgets 3.2 (GTK 3),
# core and base plus the components named.
function(kivo_use_wx target)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base ${ARGN})
  target_include_directories(${target} SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(${target} PUBLIC ${wxWidgets_DEFINITIONS})
  target_compile_options(${target} PUBLIC ${wxWidgets_CXX_FLAGS})
  target_link_libraries(${target} PUBLIC ${wxWidgets_LIBRARIES})
endfunction()
