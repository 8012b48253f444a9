# What the macOS application bundle says about itself, and how its Info.plist
# is rendered from Info.plist.in. Used by the project's Apple branch
# (packaging/CMakeLists.txt) and, in script mode, by render_info_plist.cmake,
# which the test suite runs on every platform.
#
# Needs SW_SOURCE_DIR (the repository's top directory).

set(SW_BUNDLE_NAME "Spotwarden Client")
if(NOT DEFINED SW_BUNDLE_IDENTIFIER OR SW_BUNDLE_IDENTIFIER STREQUAL "")
    set(SW_BUNDLE_IDENTIFIER "com.spotwarden.client")
endif()
set(SW_BUNDLE_MIN_MACOS "15.0")
# Since macOS 15 an application that receives broadcasts on the local network
# must say why; without this text the system withholds the servers' adverts
# and the server list stays empty.
set(SW_BUNDLE_LOCAL_NETWORK_TEXT
    "Spotwarden Client looks for tracking servers on your local network and receives their live camera picture. Without this access no server appears in the list and no picture is shown.")

# The client's version, from its one definition (APP_VERSION in
# src/core/version.h).
function(sw_read_app_version out_var)
    set(header "${SW_SOURCE_DIR}/src/core/version.h")
    file(STRINGS "${header}" lines REGEX "APP_VERSION = \"[^\"]*\"")
    if(NOT lines MATCHES "APP_VERSION = \"([^\"]+)\"")
        message(FATAL_ERROR "No APP_VERSION in ${header}")
    endif()
    set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Text for an XML element.
function(_sw_xml_text out_var text)
    string(REPLACE "&" "&amp;" text "${text}")
    string(REPLACE "<" "&lt;" text "${text}")
    string(REPLACE ">" "&gt;" text "${text}")
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Renders Info.plist.in to `output` for the bundle executable `executable`
# and the icon file `icon_file` (in Contents/Resources; may be empty).
function(sw_render_info_plist output executable icon_file)
    sw_read_app_version(version)
    _sw_xml_text(SW_BUNDLE_NAME "${SW_BUNDLE_NAME}")
    _sw_xml_text(SW_BUNDLE_IDENTIFIER "${SW_BUNDLE_IDENTIFIER}")
    _sw_xml_text(SW_BUNDLE_LOCAL_NETWORK_TEXT "${SW_BUNDLE_LOCAL_NETWORK_TEXT}")
    _sw_xml_text(SW_BUNDLE_EXECUTABLE "${executable}")
    _sw_xml_text(SW_BUNDLE_ICON_FILE "${icon_file}")
    _sw_xml_text(SW_BUNDLE_VERSION "${version}")
    configure_file("${SW_SOURCE_DIR}/packaging/macos/Info.plist.in" "${output}" @ONLY)
endfunction()
