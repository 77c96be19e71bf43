# The hardening Debian gives its packages: the flags of
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` on Debian 12 (stack
# protector, format checks, _FORTIFY_SOURCE, PIE, full RELRO and immediate
# binding), without its -g -O2, which the build type gives. On in every build,
# so that the package cpack makes from build/ is hardened, and the tests run
# what is shipped.
option(CFP_HARDENING "Build with Debian's hardening flags" ON)
if(NOT CFP_HARDENING OR MSVC)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# _FORTIFY_SOURCE needs optimisation (without it glibc warns, an error under
# CFP_WERROR) and is left to the caller's flags when they set it. The
# sanitizers check those calls themselves, better without the fortified ones.
if(NOT CFP_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  # -U first: some compilers define it already.
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

if(UNIX AND NOT APPLE)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
