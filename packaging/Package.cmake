# The Debian package "vexmoor": the headless program, its templates, page
# assets, country database and flags, the settings as a conffile and the
# systemd unit, laid out the Debian way. packaging/build-deb.sh prepares the
# generated files in <build>/package-data and runs CPack on the same build.
#
# The rules belong to the component "deb" and are left out of a plain
# "cmake --install", so scripts/run.sh still installs only the two programs
# into run/. The window program stays out of the package: it keeps its
# settings beside itself, which /usr/bin is not the place for.

set(VEXMOOR_PACKAGE_DATA ${CMAKE_BINARY_DIR}/package-data)
set(VEXMOOR_SHARE share/vexmoor)

install(TARGETS vexmoor-headless RUNTIME DESTINATION bin COMPONENT deb EXCLUDE_FROM_ALL)

# The templates, read every cycle from here (the conffile names them), and
# the placeholder list that goes with them.
file(GLOB VEXMOOR_PACKAGE_TEMPLATES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.html)
# The players page is no template: the page script fills it from the
# players feed, so it lies beside the pages as the script does.
list(REMOVE_ITEM VEXMOOR_PACKAGE_TEMPLATES ${CMAKE_SOURCE_DIR}/examples/players.html)
install(FILES ${VEXMOOR_PACKAGE_TEMPLATES} ${CMAKE_SOURCE_DIR}/examples/README.txt
    DESTINATION ${VEXMOOR_SHARE}/templates COMPONENT deb EXCLUDE_FROM_ALL)
# The chat notification's templates, named by the commented HookIn and
# HookBoard examples.
install(FILES ${CMAKE_SOURCE_DIR}/examples/chat-hook.json ${CMAKE_SOURCE_DIR}/examples/chat-board.json
    DESTINATION ${VEXMOOR_SHARE}/templates COMPONENT deb EXCLUDE_FROM_ALL)

# Everything the pages link to beside themselves: every stylesheet and
# script of examples/, the fallback flag and map picture. The maintainer
# script links each entry of www/ into the pages folder, so a new asset in
# examples/ reaches the published folder without a change here.
file(GLOB VEXMOOR_PACKAGE_ASSETS CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/examples/*.css ${CMAKE_SOURCE_DIR}/examples/*.js ${CMAKE_SOURCE_DIR}/examples/players.html)
install(FILES ${VEXMOOR_PACKAGE_ASSETS} DESTINATION ${VEXMOOR_SHARE}/www COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/flags ${CMAKE_SOURCE_DIR}/examples/maps
    DESTINATION ${VEXMOOR_SHARE}/www COMPONENT deb EXCLUDE_FROM_ALL)

# Built by packaging/build-deb.sh from Debian's tor-geoipdb and
# famfamfam-flag-png; a build without them (no network) ships neither.
install(DIRECTORY ${VEXMOOR_PACKAGE_DATA}/flags DESTINATION ${VEXMOOR_SHARE}/www
    COMPONENT deb EXCLUDE_FROM_ALL OPTIONAL)
install(FILES ${VEXMOOR_PACKAGE_DATA}/GeoLite2-Country.mmdb DESTINATION ${VEXMOOR_SHARE}
    COMPONENT deb EXCLUDE_FROM_ALL OPTIONAL)

install(FILES ${VEXMOOR_PACKAGE_DATA}/Vexmoor.ini DESTINATION /etc/vexmoor COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/examples/vexmoor.service DESTINATION /lib/systemd/system
    COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vexmoor.sysusers DESTINATION lib/sysusers.d RENAME vexmoor.conf
    COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_SOURCE_DIR}/packaging/README.Debian
    ${VEXMOOR_PACKAGE_DATA}/changelog.gz
    DESTINATION share/doc/vexmoor COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${VEXMOOR_PACKAGE_DATA}/vexmoor-headless.1.gz DESTINATION share/man/man1
    COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexmoor")
set(VEXMOOR_DEB_MAINTAINER "Vexmoor developers <vexmoor@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${VEXMOOR_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quake II server status pages, polled around the clock")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vexmoor polls the Quake II game servers an operator lists over UDP and, after
every poll cycle, writes static HTML pages from templates: a list of all
servers and one page per server with its map, players, best scores, player
history and country.

This package holds the headless program as a systemd service, the starter
templates, stylesheet and flags, and a country database built from the
IPFire Location data.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the linked program; the user from sysusers.d.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | apache2 | httpd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Vexmoor;deb;/")
# CPack builds the install target's dependencies first; build-deb.sh builds
# the one program the package holds, so the window is not built for it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
