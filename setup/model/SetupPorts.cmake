# Port lists, USB device list, display port search, store rights, the device test through the
# control objects and the terminal dialog host: plain C++ used by both setup front ends.
add_library(krv_setup_ports STATIC
  ${CMAKE_CURRENT_LIST_DIR}/PortScan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UsbDeviceList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VirtualComSearch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StoreAccess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OposWrappers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TerminalDialogProvider.cpp)
target_include_directories(krv_setup_ports PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(krv_setup_ports PUBLIC krv_port krv_platform krv_apartment krv_control)
