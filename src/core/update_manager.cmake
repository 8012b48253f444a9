# sw_update: the update manager (manifest check over HTTPS, persisted update
# state, trusted links). Its own library because it needs Qt Network and Qt Gui
# (opening links in the desktop's browser), which the rest of core does not.
add_library(sw_update STATIC
    ${CMAKE_CURRENT_LIST_DIR}/update_manager.h
    ${CMAKE_CURRENT_LIST_DIR}/update_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_manager_rules.h
    ${CMAKE_CURRENT_LIST_DIR}/update_manager_rules.cpp)
target_link_libraries(sw_update PUBLIC sw_core Qt6::Network Qt6::Gui)
