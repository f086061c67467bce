find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
# UTS #46 international domain names for the URL parser.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# GLib's log hooks only (no display): the GPU crash supervisor's GDK hook.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# The desktop's proxy resolver for the browser egress proxy, which is
# headless: GIO is needed without a display too.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

if(NOT ZELVO_HEADLESS_ONLY)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 javascriptcoregtk-4.1)
  # The shell's own web-process extension (the same Debian package).
  pkg_check_modules(WEBKIT_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  pkg_check_modules(SOUP3 REQUIRED IMPORTED_TARGET libsoup-3.0)
endif()

if(ZELVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Standalone asio: header only, no Boost.
add_library(zelvo_asio INTERFACE)
target_compile_definitions(zelvo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Debian's asio turns on co_await only when __cpp_coroutines is defined,
# which clang does not define in C++20 mode although it has the standard
# coroutines the proxy is written with.
target_compile_definitions(zelvo_asio INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE>)
target_link_libraries(zelvo_asio INTERFACE Threads::Threads)
