# Installs the build into a fresh prefix whose name needs quoting and checks what lands where:
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P InstallLayout.cmake
set(prefix "${WORK_DIR}/pre fix $HOME 100%")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed:\n${output}")
endif()

set(program "${prefix}/bin/ondrel")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
    message(FATAL_ERROR "no program at ${program}")
endif()
# The resources beside the program, all of them.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/resources" "${SOURCE_DIR}/resources/*")
file(GLOB_RECURSE installed RELATIVE "${prefix}/bin/resources" "${prefix}/bin/resources/*")
list(SORT sources)
list(SORT installed)
if(NOT sources STREQUAL installed OR NOT sources)
    message(FATAL_ERROR "resources differ:\n  source: ${sources}\n  installed: ${installed}")
endif()
set(icon "${prefix}/share/icons/hicolor/scalable/apps/ondrel.svg")
file(READ "${icon}" svg)
string(FIND "${svg}" "<svg " start)
if(NOT start EQUAL 0)
    message(FATAL_ERROR "no SVG icon at ${icon}")
endif()

# GLib, as the desktop's menu reads it, finds the installed program and the icon's name.
set(entry "${prefix}/share/applications/ondrel.desktop")
execute_process(COMMAND /usr/bin/python3 -c [[
import sys
from gi.repository import Gio, GLib
app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
ok, argv = GLib.shell_parse_argv(app.get_commandline())
if argv[0] == 'env':
    argv = argv[1:]
# The field-code expansion GLib applies when it starts the program.
print(argv[0].replace('%%', '%') + '|' + app.get_icon().to_string() + '|' + app.get_name())
]] "${entry}" RESULT_VARIABLE result OUTPUT_VARIABLE read ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0 OR NOT read STREQUAL "${program}|ondrel|Ondrel")
    message(FATAL_ERROR "the desktop file reads as \"${read}\", not \"${program}|ondrel|Ondrel\": ${error}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
