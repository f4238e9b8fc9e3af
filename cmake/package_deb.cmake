# The Debian package of the Linux programs, built by CPack's DEB generator (scripts/package
# runs it; by hand: cpack -G DEB in a Release build configured with -DCMAKE_INSTALL_PREFIX=/usr).
#
#   calverin-print-agent_<version text>_<arch>.deb
#     /usr/bin                  the service, the desktop program, the control client and the
#                               receipt preview tool
#     /lib/systemd/system       the service's unit: enabled and started on installation,
#                               stopped on removal (packaging/linux/debian maintainer scripts)
#     /usr/share/applications   the desktop program's menu entry, also its log-on start in
#     /etc/xdg/autostart        (a conffile, like every file in /etc)
#     /usr/share/icons/hicolor  its icon
#     /usr/share/man/man1, man8 the manual pages
#     /usr/share/doc/calverin-print-agent   copyright and changelog
#
# Purging the package also deletes the service's data directory and its machine key.
include(GNUInstallDirs)

set(CALVERIN_PACKAGE_MAINTAINER "Calverin <support@calverin.com>" CACHE STRING
    "Maintainer of the Linux package (name <address>)")

set(_pkg calverin-print-agent)
set(_linux ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})

# The desktop program: menu entry, log-on start for every user, icon. desktop-file-validate
# checks the entry in the package test.
if(CALVERIN_GUI)
  install(FILES ${_linux}/com.calverin.printagent.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # /etc/xdg/autostart in the package (prefix /usr); a /usr/local install keeps to its prefix.
  install(FILES ${_linux}/com.calverin.printagent.desktop
          DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
  install(FILES ${PROJECT_SOURCE_DIR}/src/ui/assets/calverin-print-agent.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
endif()

# Manual pages, compressed as Debian wants them (gzip -9n: no name or time stamp inside).
set(_manpages calverin-print-agent-ctl.1 calverin-receipt-render.1 calverin-print-agent-service.8)
if(CALVERIN_GUI)
  list(APPEND _manpages calverin-print-agent.1)
endif()
foreach(_page ${_manpages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
  configure_file(${_linux}/man/${_page} ${_gen}/${_page} @ONLY)
  execute_process(COMMAND gzip -9n -c ${_gen}/${_page} OUTPUT_FILE ${_gen}/${_page}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_gen}/${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# copyright: the project's terms and those of what is compiled into the programs (the
# receipt font's license as its publisher ships it, indented as the format wants it).
file(READ ${PROJECT_SOURCE_DIR}/node_modules/@expo-google-fonts/noto-sans-sc/LICENSE_FONT _license)
string(REGEX REPLACE "\n+$" "" _license "${_license}")
# Twice: of two blank lines in a row, the first pass marks only the first (they share a newline).
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " _license "${_license}")
set(CALVERIN_FONT_LICENSE " ${_license}")
configure_file(${_linux}/debian/copyright.in ${_gen}/copyright @ONLY)

# changelog: one entry for this version. A native package (the version has no Debian
# revision), so it is changelog.gz. Its date is SOURCE_DATE_EPOCH when set.
string(TIMESTAMP CALVERIN_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_linux}/debian/changelog.in ${_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${_gen}/changelog OUTPUT_FILE ${_gen}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${_gen}/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_pkg})
set(CPACK_PACKAGE_VERSION ${CALVERIN_VERSION_TEXT})
set(CPACK_PACKAGE_VENDOR Calverin)
set(CPACK_PACKAGE_CONTACT "${CALVERIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prints a restaurant's cloud orders on its thermal printers")
# Lines within 80 columns, as the control file's long description wants them; CPack indents
# each and marks the empty one.
set(CPACK_PACKAGE_DESCRIPTION [=[
The Calverin Print Agent takes print jobs (receipts, kitchen tickets) from
the restaurant's cloud ordering platform, renders them with real text
shaping (Latin, Chinese, right-to-left), prints them as ESC/POS raster
images on network printers or through CUPS and reports each outcome back,
never printing twice a job that may already be on paper.

This package holds the print service (a systemd unit, started on
installation), the operator's desktop program (started at log-on), the
service's control client and the receipt preview tool.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CALVERIN_WEBSITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Receipts print in every script a restaurant writes only with fonts that cover them: the
# embedded font has Latin and Chinese, these bring Thai, the Indic scripts, Hebrew, Arabic
# and the rest (fonts-noto-core), Korean and Japanese (fonts-noto-cjk) and emoji
# (fonts-symbola, outlines that print as sharply as text). Added to the libraries' own.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-core, fonts-noto-cjk, fonts-symbola")
# USB printers print through CUPS queues; network printers need none.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS cups-daemon)
# useradd and userdel for the service's system account (postinst, postrm).
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_linux}/debian/postinst ${_linux}/debian/prerm ${_linux}/debian/postrm ${_linux}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
