# Installation (GNU layout) and the Debian package.
#
#   cmake --install build [--prefix DIR]
#   cd build && cpack -G DEB
include(GNUInstallDirs)

set(CFP_APP_ID correctif-facturation-patho)

install(TARGETS correctif-facturation-patho cfp-admin
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, cmake --install --strip) also drops the
# compiler's .comment and .note sections, as Debian's dh_strip does.
if(UNIX AND NOT APPLE AND CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program correctif-facturation-patho cfp-admin)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
          --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
endif()

if(UNIX AND NOT APPLE)
  # lintian's findings that cannot be fixed, each with its reason.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CFP_APP_ID})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${CFP_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/${CFP_APP_ID}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/README.md)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The site's own domain: the maintainer's address and the software centre's
# identifier derive from it.
set(CFP_ORGANISATION_DOMAIN "laboratoire.example" CACHE STRING
  "Domain of the organisation that ships the package")
set(CFP_PACKAGE_MAINTAINER
  "Service informatique du laboratoire <informatique@${CFP_ORGANISATION_DOMAIN}>"
  CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(CFP_SCREENSHOT_URL "" CACHE STRING
  "https address of the main window's screenshot for the software centre (none if empty)")
# Day of the version: the package changelog and the software centre's release.
set(CFP_RELEASE_DATE 2026-12-18)
set(CFP_COPYRIGHT "2026 Laboratoire, service informatique")

if(UNIX AND NOT APPLE)
  include(${CMAKE_CURRENT_LIST_DIR}/release_files.cmake)
endif()

# Windows: Qt's libraries and plugins (the SQL drivers among them) beside
# the executables.
if(WIN32 AND COMMAND qt_generate_deploy_app_script)
  foreach(target correctif-facturation-patho cfp-admin)
    qt_generate_deploy_app_script(TARGET ${target}
      OUTPUT_SCRIPT cfp_deploy_${target}
      NO_UNSUPPORTED_PLATFORM_ERROR)
    install(SCRIPT ${cfp_deploy_${target}})
  endforeach()
endif()

set(CPACK_PACKAGE_NAME ${CFP_APP_ID})
set(CPACK_PACKAGE_VENDOR "Laboratoire, service informatique")
set(CPACK_PACKAGE_CONTACT ${CFP_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${CFP_APP_ID})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary first; these lines follow it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Pour une période comptable choisie, l'outil trouve les requêtes closes par le
système de pathologie et donne la date de fin de la période à chacun de leurs
articles vendus encore non facturés. Comprend la commande d'administration
cfp-admin (réglages chiffrés, réglages de déploiement, vérification).")
# dpkg-shlibdeps adds the libraries the executables link (Qt, libsodium,
# the ODBC driver manager). Qt's SQL drivers are plugins loaded at run time,
# unixodbc brings odbcinst.ini, where the drivers are named, and fonts-wine
# the window's Tahoma face (the window's layout is measured on it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libqt6sql6-sqlite, libqt6sql6-psql, unixodbc, fonts-wine")
# SQL Server through FreeTDS; sites with Microsoft's or Oracle's driver
# install theirs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tdsodbc")

include(CPack)
