# Run as a test (cmake -P): lints every QML document of the asset module
# "spotwarden" with qmllint, the module's own types and the generated
# description of the C++ module "Spotwarden" resolved; any warning fails.
# Also fails on a colour written outside Theme.qml: the module has one theme.
#   -DQMLLINT=<qmllint> -DQML_DIR=<assets/qml> -DTYPES_DIR=<generated import dir>
file(GLOB_RECURSE documents ${QML_DIR}/spotwarden/*.qml)
if(NOT documents)
    message(FATAL_ERROR "No QML documents below ${QML_DIR}/spotwarden")
endif()
if(NOT EXISTS ${TYPES_DIR}/Spotwarden/qmldir)
    message(FATAL_ERROR "No module description in ${TYPES_DIR}/Spotwarden: build sw_qml_shell")
endif()
execute_process(COMMAND ${QMLLINT} -I ${QML_DIR} -I ${TYPES_DIR} ${documents}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qmllint reported warnings (exit ${rc})")
endif()

set(failed FALSE)
foreach(doc ${documents})
    get_filename_component(name ${doc} NAME)
    if(name STREQUAL "Theme.qml")
        continue()
    endif()
    file(STRINGS ${doc} lines REGEX
         "\"#[0-9a-fA-F]+\"|\"(white|black|transparent|red|green|blue|gray|grey|yellow)\"|Qt\\.(rgba|hsla|hsva)\\(")
    foreach(line ${lines})
        message(SEND_ERROR "${doc}: colour outside Theme: ${line}")
        set(failed TRUE)
    endforeach()
endforeach()
if(failed)
    message(FATAL_ERROR "Colours belong in Theme.qml")
endif()
list(LENGTH documents n)
message(STATUS "${n} documents lint clean")
