# The gateway's HTTP front end (web page, JSON API, users) over libmicrohttpd.
# Included by gateway/CMakeLists.txt; the gateway program links it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

add_library(kestrova_gateway_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpApi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpConnections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpFrontEnd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpTls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PageSessions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PasswordThrottle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Users.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WebPage.cpp
)
target_include_directories(kestrova_gateway_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kestrova_gateway_http PUBLIC kestrova_core PkgConfig::MICROHTTPD tinyxml2::tinyxml2 Threads::Threads)
