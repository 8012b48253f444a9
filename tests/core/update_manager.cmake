sw_add_test(test_update_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_update_rules.cpp
            LIBS sw_update)
sw_add_test(test_update_manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_update_manager.cpp
            LIBS sw_update sw_test_support TIMEOUT 120)
