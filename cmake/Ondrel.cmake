# AUTOMOC does not notice a file that joins a glob later: when a target's file list changes,
# drop its stamp so the next build scans every file again.
function(ondrel_refresh_automoc target sources)
    string(SHA1 listHash "${sources}")
    set(hashFile ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.sha1)
    set(previousHash "")
    if(EXISTS ${hashFile})
        file(READ ${hashFile} previousHash)
    endif()
    if(NOT previousHash STREQUAL listHash)
        file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
        file(WRITE ${hashFile} ${listHash})
    endif()
endfunction()

# One static library per top-level source folder, built from the .cpp and .h files below it:
# sub-folders only group its files, except main/, which holds an executable's entry point.
# Headers are included as "folder/File.h" or "folder/group/File.h" from src/.
#
#   ondrel_add_library(<target> [PUBLIC <libs>...] [PRIVATE <libs>...])
function(ondrel_add_library target)
    cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/main/")
    add_library(${target} STATIC ${sources})
    ondrel_refresh_automoc(${target} "${sources}")
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    if(ONDREL_TESTING)
        target_compile_definitions(${target} PRIVATE ONDREL_TESTING=1)
    endif()
endfunction()

# The layers hold only while nobody links upwards: every library `ondrel_<folder>` may link only
# the libraries of the folders before its own in `folders` (bottom first). Configuring fails
# otherwise, so two libraries can never link each other.
#
#   ondrel_check_layering(<folders>...)
function(ondrel_check_layering)
    set(order ${ARGN})
    foreach(folder IN LISTS order)
        if(NOT TARGET ondrel_${folder})
            continue()
        endif()
        list(FIND order ${folder} own)
        get_target_property(direct ondrel_${folder} LINK_LIBRARIES)
        get_target_property(interface ondrel_${folder} INTERFACE_LINK_LIBRARIES)
        foreach(linked IN LISTS direct interface)
            if(NOT linked MATCHES "^ondrel_(.+)$")
                continue()
            endif()
            list(FIND order ${CMAKE_MATCH_1} other)
            if(other GREATER_EQUAL own)
                message(FATAL_ERROR "Layering: ondrel_${folder} links ${linked}, which is not "
                    "below it (src/CMakeLists.txt lists the layers from the bottom up)")
            endif()
        endforeach()
    endforeach()
endfunction()

# Tests that need the real services, or measure time (ondrel_timing_tests), never run beside each
# other on one set of services: they take the lock "services". When scripts/with-services starts
# more sets (ONDREL_SERVICE_SETS, with the resource file that scripts/test hands ctest), they take
# one set each of the resource "services" instead, and scripts/service-set runs an integration
# test with its set.
#
# A test added by hand takes both the lock and one set of the resource, as tests/panels does.
#
# ALONE: with several sets the tests take every set, so no other test of the services runs
# beside them: tests of the desktop's focus, typing and clipboard, which lost keys and pastes
# under the load of integration tests beside them.
#
#   ondrel_share_services(<name of the ctest variable that lists the tests> [ALONE])
function(ondrel_share_services list)
    cmake_parse_arguments(ARG "ALONE" "" "" ${ARGN})
    set(groups "services:1")
    set(all "")
    if(ARG_ALONE)
        # One group of one slot for each set.
        string(CONCAT all "set(groups \"\")\nforeach(set RANGE 1 \$ENV{ONDREL_SERVICE_SETS})\n"
            "    list(APPEND groups services:1)\nendforeach()\n")
        set(groups "\${groups}")
    endif()
    # A second call for the same tests writes their one file again: ctest adds the groups of
    # each setting to those set before.
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${list}_services.cmake)
    file(WRITE ${file} "${all}foreach(test IN LISTS ${list})\n"
        "    if(\"\$ENV{ONDREL_SERVICE_SETS}\" GREATER 1)\n"
        "        set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK \"\" "
        "RESOURCE_GROUPS \"${groups}\")\n"
        "    else()\n"
        "        set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK services)\n"
        "    endif()\n"
        "endforeach()\n")
    get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    if(NOT file IN_LIST included)
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
endfunction()

# One test binary per call. Every test case gets the folder's label, plus "integration" when it
# needs the real services that scripts/with-services starts (see ondrel_share_services).
#
#   ondrel_add_test(<name> [INTEGRATION] [GUI] [XCB] [THEMED] [TIMEOUT <seconds>]
#                   SOURCES <files>... LIBS <libs>...)
#
# GUI: the binary gets a QApplication (offscreen unless XCB). Without GUI: QCoreApplication.
# THEMED: the QApplication gets the program's style and palette, as the program sets them.
# Integration tests share one set of services, so they never run side by side.
function(ondrel_add_test name)
    cmake_parse_arguments(ARG "INTEGRATION;GUI;XCB;THEMED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    ondrel_refresh_automoc(${name} "${ARG_SOURCES}")
    if(ARG_THEMED AND (ARG_GUI OR ARG_XCB))
        target_link_libraries(${name} PRIVATE ondrel_test_main_themed)
    elseif(ARG_GUI OR ARG_XCB)
        target_link_libraries(${name} PRIVATE ondrel_test_main_gui)
    else()
        target_link_libraries(${name} PRIVATE ondrel_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ondrel_test_support
        GTest::gtest GTest::gmock Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        ONDREL_BUILD_DIR="${PROJECT_BINARY_DIR}")
    if(ONDREL_SANITIZE)
        # The program's code keeps -O1 and the warnings its analysis gives. Test files, with their
        # large case bodies, took two thirds of this build's compile time at -O1; at -O0 they
        # compile a quarter faster and the unit tests use about 7% more processor time.
        target_compile_options(${name} PRIVATE -O0)
    endif()

    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(env "")
    if(NOT ARG_XCB)
        list(APPEND env "QT_QPA_PLATFORM=offscreen")
    endif()
    # The folder's label comes from the test directory (tests/CMakeLists.txt); a list here
    # would be split by the discovery script, so this adds the one further label only.
    set(props TIMEOUT ${ARG_TIMEOUT})
    # An empty value would vanish from the list and shift every property after it by one.
    if(env)
        list(APPEND props ENVIRONMENT "${env}")
    endif()
    # Every test runs under the reaper (tests/support/TestReaper.cpp): what it starts ends with
    # it, also when ctest kills it at its timeout.
    set(runner ${PROJECT_BINARY_DIR}/tests/support/ondrel-test-reaper)
    add_dependencies(${name} ondrel_test_reaper)
    if(ARG_INTEGRATION)
        # A high cost starts them first: one after another, they are the suite's longest path.
        list(APPEND props LABELS integration COST 1000)
        list(APPEND runner ${PROJECT_SOURCE_DIR}/scripts/service-set)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
    string(REGEX REPLACE "^test_" "" prefix ${name})
    gtest_discover_tests(${name}
        TEST_PREFIX "${prefix}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES ${props})
    if(ARG_INTEGRATION)
        ondrel_share_services(${name}_TESTS)
    endif()
    set_property(DIRECTORY APPEND PROPERTY ONDREL_TEST_BINARIES ${name})
endfunction()

# Test cases of this folder whose pass depends on how fast they run (a bound on a wait, a stall or
# a frame): they share the services as integration tests do (ondrel_share_services), so no other
# such test runs beside them on one set, and get the label "timing". Call it after the folder's
# tests are added.
#
#   ondrel_timing_tests(<regex on "Suite.case">...)
function(ondrel_timing_tests)
    list(JOIN ARGN "|" pattern)
    get_property(binaries DIRECTORY PROPERTY ONDREL_TEST_BINARIES)
    list(FILTER binaries EXCLUDE REGEX "_integration$")
    # The cases are known only once ctest has listed them, so this runs in ctest after the lists.
    set(script "set(pattern [==[^[^.]+[.](${pattern})$]==])\nset(ondrel_timing_tests \"\")\n")
    foreach(binary IN LISTS binaries)
        string(APPEND script "foreach(test IN LISTS ${binary}_TESTS)\n"
            "    if(test MATCHES \"\${pattern}\")\n"
            "        set_tests_properties(\"\${test}\" PROPERTIES LABELS timing)\n"
            "        list(APPEND ondrel_timing_tests \"\${test}\")\n"
            "    endif()\n"
            "endforeach()\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/timing_tests.cmake)
    file(WRITE ${file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    ondrel_share_services(ondrel_timing_tests)
endfunction()

# Integration test cases of this folder that use the sound server: they get the label "sound"
# beside "integration", and scripts/test runs them once more on PipeWire's pulse server
# (ONDREL_SOUND_SERVER=pipewire). Call it after the folder's tests are added.
#
#   ondrel_sound_tests(<regex on "Suite.case">...)
function(ondrel_sound_tests)
    list(JOIN ARGN "|" pattern)
    get_property(binaries DIRECTORY PROPERTY ONDREL_TEST_BINARIES)
    list(FILTER binaries INCLUDE REGEX "_integration$")
    # The cases are known only once ctest has listed them, so this runs in ctest after the lists.
    set(script "set(pattern [==[^[^.]+[.](${pattern})$]==])\n")
    foreach(binary IN LISTS binaries)
        string(APPEND script "foreach(test IN LISTS ${binary}_TESTS)\n"
            "    if(test MATCHES \"\${pattern}\")\n"
            "        set_tests_properties(\"\${test}\" PROPERTIES LABELS \"integration;sound\")\n"
            "    endif()\n"
            "endforeach()\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/sound_tests.cmake)
    file(WRITE ${file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Test cases of this folder that take longer than the folder's limit by their nature (a road
# through the real program), each with a limit of its own that follows its time measured on a
# loaded machine. Call it after the folder's tests are added.
#
#   ondrel_test_timeout(<seconds> <regex on "Suite.case">...)
function(ondrel_test_timeout seconds)
    ondrel_test_cases_property(TIMEOUT ${seconds} ${ARGN})
endfunction()

# Sets one property on the cases of this folder whose "Suite.case" matches a regex.
#
#   ondrel_test_cases_property(<property> <value> <regex on "Suite.case">...)
function(ondrel_test_cases_property property value)
    list(JOIN ARGN "|" pattern)
    get_property(binaries DIRECTORY PROPERTY ONDREL_TEST_BINARIES)
    # The cases are known only once ctest has listed them, so this runs in ctest after the lists.
    set(script "set(pattern [==[^[^.]+[.](${pattern})$]==])\n")
    foreach(binary IN LISTS binaries)
        string(APPEND script "foreach(test IN LISTS ${binary}_TESTS)\n"
            "    if(test MATCHES \"\${pattern}\")\n"
            "        set_tests_properties(\"\${test}\" PROPERTIES ${property} [==[${value}]==])\n"
            "    endif()\n"
            "endforeach()\n")
    endforeach()
    string(MAKE_C_IDENTIFIER "${property}_${value}" name)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
    file(WRITE ${file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# The usual test folder: every *Test.cpp is one unit binary; *WidgetTest.cpp files form a binary
# with an offscreen QApplication; *IntegrationTest.cpp files form a binary with a QApplication on
# the test X server, run with the real services and labelled "integration".
#
#   ondrel_test_folder(<prefix> LIBS <libs>... [INTEGRATION_LIBS <libs>...] [TIMEOUT <s>]
#                      [THEMED])
#
# THEMED: the folder's views are the program's, so its widget and integration binaries run
# with the program's style and palette.
function(ondrel_test_folder prefix)
    cmake_parse_arguments(ARG "THEMED" "TIMEOUT" "LIBS;INTEGRATION_LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(themed "")
    if(ARG_THEMED)
        set(themed THEMED)
    endif()
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
    set(unit "")
    set(widget "")
    set(integration "")
    foreach(file IN LISTS all)
        if(file MATCHES "IntegrationTest\\.cpp$")
            list(APPEND integration ${file})
        elseif(file MATCHES "WidgetTest\\.cpp$")
            list(APPEND widget ${file})
        else()
            list(APPEND unit ${file})
        endif()
    endforeach()
    if(unit)
        ondrel_add_test(test_${prefix} SOURCES ${unit} LIBS ${ARG_LIBS} TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(widget)
        ondrel_add_test(test_${prefix}_widgets GUI ${themed} SOURCES ${widget} LIBS ${ARG_LIBS}
            TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(integration)
        ondrel_add_test(test_${prefix}_integration INTEGRATION XCB ${themed} SOURCES ${integration}
            LIBS ${ARG_LIBS} ${ARG_INTEGRATION_LIBS} TIMEOUT ${ARG_TIMEOUT})
    endif()
endfunction()

# A Google Benchmark binary in bench/ (built, not run by the test suite).
#   ondrel_add_benchmark(<name> SOURCES <files>... LIBS <libs>...)
function(ondrel_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Qt6::Core)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
