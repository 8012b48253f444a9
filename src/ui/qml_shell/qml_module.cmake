# The QML module "Spotwarden" 1.0 of the program's C++ item types
# (HomeVideoTile, VideoPreviewItem). The registration runs from the QML
# set-up (registry); the generated qmldir and qmltypes serve the QML tools
# (qmllint). They are written outside the run-time import path: a directory
# "Spotwarden" beside the asset module "spotwarden" would be the same
# directory on a case-insensitive file system.
set(SW_QML_TYPES_DIR ${CMAKE_BINARY_DIR}/qml_types CACHE INTERNAL
    "Import directory of the generated Spotwarden module description")
target_sources(sw_qml_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR}/qml_types.h)
qt_add_qml_module(sw_qml_shell
    URI Spotwarden
    VERSION 1.0
    NO_PLUGIN
    NO_CACHEGEN
    DEPENDENCIES QtQuick
    OUTPUT_DIRECTORY ${SW_QML_TYPES_DIR}/Spotwarden
)
