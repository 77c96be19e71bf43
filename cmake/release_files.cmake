# What a distribution expects beside the programs: man pages, the copyright
# file, the package changelog and the software centre's metadata. Each is
# made from the one version, licence and maintainer set in CMake.

# Man pages: French, written in scdoc, installed both as the default pages
# and as the French ones.
find_program(CFP_SCDOC scdoc)
find_program(CFP_GZIP gzip)
if(NOT CFP_SCDOC OR NOT CFP_GZIP)
  message(FATAL_ERROR "scdoc and gzip build the man pages: install the Debian packages scdoc and "
                      "gzip (scripts/setup.sh lists them)")
endif()
set(cfp_man_pages)
foreach(page cfp-admin correctif-facturation-patho)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.1.scd)
  set(roff ${CMAKE_BINARY_DIR}/man/${page}.1)
  add_custom_command(OUTPUT ${roff} ${roff}.gz
    BYPRODUCTS ${roff}.scdoc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.scdoc\"" ${CFP_SCDOC} ${source} ${roff}
    # No hyphenation: man would cut the French words by English rules.
    # scdoc's own .nh does not hold: groff's man macros set the mode again
    # from the register HY (at .TH, after an example), so HY is 0 before .TH,
    # and .nh follows .TH for other formatters.
    COMMAND sh -c "sed -e \"$0\" \"$1.scdoc\" > \"$1\"" "s/^\\.TH .*/.nr HY 0\\n&\\n.nh/" ${roff}
    # No name or time stamp in the archive: the same page gives the same bytes.
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$1.gz\"" ${CFP_GZIP} ${roff}
    DEPENDS ${source}
    COMMENT "Man page ${page}(1)"
    VERBATIM)
  list(APPEND cfp_man_pages ${roff}.gz)
endforeach()
add_custom_target(man ALL DEPENDS ${cfp_man_pages})
install(FILES ${cfp_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${cfp_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/fr/man1)

# Copyright in Debian's machine-readable form, the licence text from LICENSE.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE cfp_license_lines)
# The text after the title and the copyright line, each line indented, each
# empty line a lone full stop.
list(SUBLIST cfp_license_lines 4 -1 cfp_license_lines)
set(CFP_LICENSE_TEXT)
foreach(line IN LISTS cfp_license_lines)
  if(line STREQUAL "")
    set(line ".")
  endif()
  string(APPEND CFP_LICENSE_TEXT " ${line}\n")
endforeach()
string(STRIP "${CFP_LICENSE_TEXT}" CFP_LICENSE_TEXT)
set(CFP_LICENSE_TEXT " ${CFP_LICENSE_TEXT}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright
  @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The release day as Debian's changelog writes it (RFC 5322, English day
# names): string(TIMESTAMP) formats SOURCE_DATE_EPOCH, so give it that day.
string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([01][0-9])-([0-3][0-9])$" cfp_match ${CFP_RELEASE_DATE})
if(NOT cfp_match)
  message(FATAL_ERROR "CFP_RELEASE_DATE must read YYYY-MM-DD: ${CFP_RELEASE_DATE}")
endif()
# Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
# "1MM - 100" reads a month or day with a leading zero as decimal.
math(EXPR cfp_m "1${CMAKE_MATCH_2} - 100")
math(EXPR cfp_d "1${CMAKE_MATCH_3} - 100")
# The year counts from March: January and February belong to the one before.
math(EXPR cfp_y "${CMAKE_MATCH_1} - (14 - ${cfp_m}) / 12")
math(EXPR cfp_era "${cfp_y} / 400")
math(EXPR cfp_yoe "${cfp_y} - ${cfp_era} * 400")
math(EXPR cfp_mp "(${cfp_m} + 9) % 12")
math(EXPR cfp_doy "(153 * ${cfp_mp} + 2) / 5 + ${cfp_d} - 1")
math(EXPR cfp_doe "${cfp_yoe} * 365 + ${cfp_yoe} / 4 - ${cfp_yoe} / 100 + ${cfp_doy}")
math(EXPR cfp_epoch "(${cfp_era} * 146097 + ${cfp_doe} - 719468) * 86400 + 12 * 3600")
set(cfp_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${cfp_epoch})
string(TIMESTAMP CFP_RELEASE_DATE_RFC "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${cfp_saved_epoch}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
  @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$1.gz\"" ${CFP_GZIP} ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Software centre: the identifier is the organisation's domain reversed.
string(REPLACE "." ";" cfp_domain_parts ${CFP_ORGANISATION_DOMAIN})
list(REVERSE cfp_domain_parts)
list(JOIN cfp_domain_parts "." CFP_APPSTREAM_PREFIX)
string(REPLACE "-" "_" CFP_APPSTREAM_ID "${CFP_APPSTREAM_PREFIX}.${CFP_APP_ID}")
set(CFP_METAINFO_SCREENSHOTS)
if(CFP_SCREENSHOT_URL)
  set(CFP_METAINFO_SCREENSHOTS "<screenshots>
    <screenshot type=\"default\">
      <caption>La fenêtre principale</caption>
      <image>${CFP_SCREENSHOT_URL}</image>
    </screenshot>
  </screenshots>")
endif()
set(CFP_METAINFO ${CMAKE_BINARY_DIR}/packaging/${CFP_APPSTREAM_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/metainfo.xml.in ${CFP_METAINFO} @ONLY)
install(FILES ${CFP_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
