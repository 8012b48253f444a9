# Shared pieces the network layers build on: the application version, strict
# UTF-8 handling and the POSIX socket wrapper.
target_sources(sw_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/version.h
    ${CMAKE_CURRENT_LIST_DIR}/utf8.h ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_text.h ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_socket.h ${CMAKE_CURRENT_LIST_DIR}/platform_socket.cpp
)
