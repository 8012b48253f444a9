sw_add_test(test_update_rules SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_update_rules.cpp
            LIBS sw_update)
