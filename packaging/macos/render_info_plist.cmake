# Script mode: renders the bundle's Info.plist exactly as the Apple branch of
# the build does, on any platform.
#   cmake -DSW_SOURCE_DIR=<repo> -DOUTPUT=<file> -DEXECUTABLE=<name>
#         [-DICON_FILE=<name>] [-DSW_BUNDLE_IDENTIFIER=<id>]
#         -P packaging/macos/render_info_plist.cmake
foreach(var SW_SOURCE_DIR OUTPUT EXECUTABLE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "render_info_plist.cmake needs -D${var}=...")
    endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/bundle_info.cmake")
sw_render_info_plist("${OUTPUT}" "${EXECUTABLE}" "${ICON_FILE}")
