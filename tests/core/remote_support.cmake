sw_add_test(test_platform_socket SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_platform_socket.cpp LIBS sw_core)
