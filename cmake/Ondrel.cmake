# One static library per source folder, built from the .cpp and .h files of that folder only
# (sub-folders are libraries of their own). Headers are included as "folder/File.h" from src/.
#
#   ondrel_add_library(<target> [PUBLIC <libs>...] [PRIVATE <libs>...])
function(ondrel_add_library target)
    cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${target} STATIC ${sources})
    # AUTOMOC does not notice a header that joins the glob later: when the file list changes,
    # drop its stamp so the next build scans every header again.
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
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    if(ONDREL_TESTING)
        target_compile_definitions(${target} PRIVATE ONDREL_TESTING=1)
    endif()
endfunction()

# One test binary per call. Every test case gets the folder's label, plus "integration" when it
# needs the real services that scripts/with-services starts.
#
#   ondrel_add_test(<name> [INTEGRATION] [GUI] [XCB] [TIMEOUT <seconds>]
#                   SOURCES <files>... LIBS <libs>...)
#
# GUI: the binary gets a QApplication (offscreen unless XCB). Without GUI: QCoreApplication.
# Integration tests share one set of services, so they never run side by side.
function(ondrel_add_test name)
    cmake_parse_arguments(ARG "INTEGRATION;GUI;XCB" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_GUI OR ARG_XCB)
        target_link_libraries(${name} PRIVATE ondrel_test_main_gui)
    else()
        target_link_libraries(${name} PRIVATE ondrel_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ondrel_test_support
        GTest::gtest GTest::gmock Qt6::Test)
    target_compile_definitions(${name} PRIVATE
        ONDREL_BUILD_DIR="${PROJECT_BINARY_DIR}")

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
    if(ARG_INTEGRATION)
        list(APPEND props LABELS integration RESOURCE_LOCK services)
    endif()
    string(REGEX REPLACE "^test_" "" prefix ${name})
    gtest_discover_tests(${name}
        TEST_PREFIX "${prefix}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES ${props})
endfunction()

# The usual test folder: every *Test.cpp is one unit binary; *WidgetTest.cpp files form a binary
# with an offscreen QApplication; *IntegrationTest.cpp files form a binary with a QApplication on
# the test X server, run with the real services and labelled "integration".
#
#   ondrel_test_folder(<prefix> LIBS <libs>... [INTEGRATION_LIBS <libs>...] [TIMEOUT <s>])
function(ondrel_test_folder prefix)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;INTEGRATION_LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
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
        ondrel_add_test(test_${prefix}_widgets GUI SOURCES ${widget} LIBS ${ARG_LIBS}
            TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(integration)
        ondrel_add_test(test_${prefix}_integration INTEGRATION XCB SOURCES ${integration}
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
