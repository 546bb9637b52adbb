# What `cmake --install` puts in place, and the Debian packages CPack builds
# from it: velmar-share (the engine, no Qt, with the service) and
# velmar-share-gui (the administration window).
include(GNUInstallDirs)

set(VS_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
# Debian keeps units under /lib and the configuration under /etc for a /usr
# install; any other prefix gets them below itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VS_UNIT_DIR /lib/systemd/system)
  set(VS_SYSUSERS_DIR /usr/lib/sysusers.d)
  set(VS_TMPFILES_DIR /usr/lib/tmpfiles.d)
  set(VS_LOGROTATE_DIR /etc/logrotate.d)
else()
  set(VS_UNIT_DIR lib/systemd/system)
  set(VS_SYSUSERS_DIR lib/sysusers.d)
  set(VS_TMPFILES_DIR lib/tmpfiles.d)
  set(VS_LOGROTATE_DIR ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
endif()

set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(gen ${PROJECT_BINARY_DIR}/packaging)
configure_file(${pkg}/velmar-share.service.in ${gen}/velmar-share.service @ONLY)

# Debian wants the manual page and the changelog compressed, reproducibly.
add_custom_command(OUTPUT ${gen}/velmar-share.8.gz
  COMMAND gzip -9nc ${pkg}/velmar-share.8 > ${gen}/velmar-share.8.gz
  DEPENDS ${pkg}/velmar-share.8 VERBATIM)
file(WRITE ${gen}/velmar-share-gui.8 ".so man8/velmar-share.8\n")
add_custom_command(OUTPUT ${gen}/velmar-share-gui.8.gz
  COMMAND gzip -9nc ${gen}/velmar-share-gui.8 > ${gen}/velmar-share-gui.8.gz
  DEPENDS ${gen}/velmar-share-gui.8 VERBATIM)
add_custom_command(OUTPUT ${gen}/changelog.gz
  COMMAND gzip -9nc ${pkg}/changelog > ${gen}/changelog.gz
  DEPENDS ${pkg}/changelog VERBATIM)
add_custom_target(vs_packaging_files ALL DEPENDS ${gen}/velmar-share.8.gz ${gen}/velmar-share-gui.8.gz
                  ${gen}/changelog.gz)

# install(PROGRAMS) is not stripped by `--strip` or CPack: do it alike.
function(vs_install_stripped target name component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name} COMPONENT ${component})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")
  endif()" COMPONENT ${component})
endfunction()

# The engine.
if(VS_BUILD_GUI)
  vs_install_stripped(velmar-share-headless velmar-share engine)
else()
  install(TARGETS velmar-share RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT engine)
endif()
install(FILES ${gen}/velmar-share.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT engine)
install(FILES ${gen}/velmar-share.service DESTINATION ${VS_UNIT_DIR} COMPONENT engine)
install(FILES ${pkg}/velmar-share.sysusers DESTINATION ${VS_SYSUSERS_DIR} RENAME velmar-share.conf COMPONENT engine)
install(FILES ${pkg}/velmar-share.tmpfiles DESTINATION ${VS_TMPFILES_DIR} RENAME velmar-share.conf COMPONENT engine)
install(FILES ${pkg}/velmar-share.logrotate DESTINATION ${VS_LOGROTATE_DIR} RENAME velmar-share COMPONENT engine)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${pkg}/copyright ${gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmar-share COMPONENT engine)
file(GLOB vs_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${vs_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmar-share COMPONENT engine)
# Dialling pppd from the hardened service: documentation only, the
# administrator copies them into place.
install(FILES ${pkg}/examples/velmar-share-ppp@.service ${pkg}/examples/velmar-share-dialup.rules
        ${pkg}/examples/phonebook.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmar-share/examples COMPONENT engine)

# The window.
if(VS_BUILD_GUI)
  vs_install_stripped(velmar-share velmar-share-gui gui)
  install(FILES ${gen}/velmar-share-gui.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT gui)
  install(FILES ${pkg}/velmar-share-gui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/app.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME velmar-share.svg COMPONENT gui)
  foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${pkg}/icons/${size}x${size}/velmar-share.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT gui)
  endforeach()
  install(FILES ${pkg}/copyright ${gen}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmar-share-gui COMPONENT gui)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmar-share)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmar-Share developers <developers@velmar-share.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmar-share.invalid/")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME velmar-share)
# procps: the unit's ExecReload runs /bin/kill.
set(CPACK_DEBIAN_ENGINE_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), procps")
set(CPACK_DEBIAN_ENGINE_PACKAGE_CONTROL_EXTRA
    ${pkg}/deb/postinst ${pkg}/deb/prerm ${pkg}/deb/postrm ${pkg}/deb/conffiles)
set(CPACK_DEBIAN_ENGINE_DESCRIPTION "LAN Internet connection sharing proxy
Shares one Internet connection among the computers of a LAN in one
process: HTTP proxy with a disk page cache, FTP, DNS relay, Telnet,
POP3/SMTP/NNTP relays, SOCKS and port forwarding, an access-control tree
of groups and users with per-protocol rights and audit, dial-up on demand
and a small mail service. This package holds the engine and its systemd
service, which runs as an unprivileged user.")
set(CPACK_COMPONENT_ENGINE_DESCRIPTION "${CPACK_DEBIAN_ENGINE_DESCRIPTION}")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME velmar-share-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "velmar-share (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GUI_DESCRIPTION "LAN Internet connection sharing proxy - administration window
The administration window of velmar-share: the group and user tree, the
settings pages, the live traffic list and a notification-area icon.")
set(CPACK_COMPONENT_GUI_DESCRIPTION "${CPACK_DEBIAN_GUI_DESCRIPTION}")

if(VS_BUILD_GUI)
  set(CPACK_COMPONENTS_ALL engine gui)
else()
  set(CPACK_COMPONENTS_ALL engine)
endif()
include(CPack)
