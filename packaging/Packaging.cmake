# Install rules and the Debian package (CPack's DEB generator). Included from the top-level
# CMakeLists.txt. `bash tools/package.sh` builds the package; by hand:
#   cmake --build BUILD --target vantreltessel vt_package_files && (cd BUILD && cpack -G DEB)
#
# The package's files:
#   /usr/bin/vantreltessel                          the service (stripped)
#   /etc/vantreltessel.conf                         conffile, 0640 root:vantreltessel (postinst)
#   /lib/systemd/system/vantreltessel.service       the hardened unit
#   /lib/systemd/system/vantreltessel@.service      its template: instance NAME reads
#                                                   /etc/vantreltessel/NAME.conf
#   /usr/share/man/man8/vantreltessel.8.gz          the man page
#   /usr/share/doc/vantreltessel/                   copyright, changelog.gz, the commented configuration
#   /usr/share/vantreltessel/                       a Grafana dashboard, Prometheus alerting rules

set(VT_PACKAGE_MAINTAINER "vantreltessel developers <vantreltessel@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(vt_pkg_src ${CMAKE_CURRENT_LIST_DIR})
set(vt_pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${vt_pkg_out})

# The installed configuration is the commented one without its comment lines, so the two
# cannot drift apart.
add_custom_command(
  OUTPUT ${vt_pkg_out}/vantreltessel.conf
  COMMAND sh -c "grep -v '^[[:space:]]*#' \"$1\" >\"$2\"" strip
          ${vt_pkg_src}/vantreltessel.conf.commented ${vt_pkg_out}/vantreltessel.conf
  DEPENDS ${vt_pkg_src}/vantreltessel.conf.commented
  COMMENT "Configuration file without comments"
  VERBATIM)
# The template unit is the single unit with the instance's configuration file, so the two
# cannot differ in anything else (the sandbox, the watchdog, the restart rule).
add_custom_command(
  OUTPUT ${vt_pkg_out}/vantreltessel@.service
  COMMAND sed -e "1i # vantreltessel@NAME.service: one site per instance, configured by /etc/vantreltessel/NAME.conf."
              -e "1i # Made from vantreltessel.service at build time." -e "s|^Description=.*$|&, site %i|"
              -e "s|/etc/vantreltessel\\.conf|/etc/vantreltessel/%i.conf|g"
              ${vt_pkg_src}/vantreltessel.service > ${vt_pkg_out}/vantreltessel@.service
  DEPENDS ${vt_pkg_src}/vantreltessel.service
  COMMENT "Template unit from the single unit"
  VERBATIM)
# Debian wants man pages and changelogs compressed, reproducibly (no name, no time stamp).
foreach(pair "vantreltessel.8;vantreltessel.8" "deb/changelog;changelog")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(
    OUTPUT ${vt_pkg_out}/${to}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${vt_pkg_src}/${from} ${vt_pkg_out}/${to}
    COMMAND gzip -9nf ${vt_pkg_out}/${to}
    DEPENDS ${vt_pkg_src}/${from}
    VERBATIM)
endforeach()
add_custom_target(vt_package_files ALL
  DEPENDS ${vt_pkg_out}/vantreltessel.conf ${vt_pkg_out}/vantreltessel.8.gz
          ${vt_pkg_out}/changelog.gz ${vt_pkg_out}/vantreltessel@.service)

# The changelog's latest entry must name the version being packaged.
file(STRINGS ${vt_pkg_src}/deb/changelog vt_changelog_head LIMIT_COUNT 1)
if(NOT vt_changelog_head MATCHES "^vantreltessel \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/deb/changelog has no entry for version ${PROJECT_VERSION} "
                  "(its first line: ${vt_changelog_head})")
endif()

install(TARGETS vantreltessel RUNTIME DESTINATION bin)
# A stripped install (as CPack makes it) also drops the compiler's notes, as Debian's own
# tools do.
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND strip --remove-section=.comment --remove-section=.note
              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/vantreltessel"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
install(FILES ${vt_pkg_out}/vantreltessel.conf DESTINATION /etc
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${vt_pkg_src}/vantreltessel.service ${vt_pkg_out}/vantreltessel@.service
        DESTINATION /lib/systemd/system)
install(FILES ${vt_pkg_out}/vantreltessel.8.gz DESTINATION share/man/man8)
install(FILES ${vt_pkg_src}/monitoring/grafana-dashboard.json
              ${vt_pkg_src}/monitoring/prometheus-alerts.yml
        DESTINATION share/vantreltessel)
install(FILES ${vt_pkg_src}/deb/copyright ${vt_pkg_out}/changelog.gz
              ${vt_pkg_src}/vantreltessel.conf.commented
        DESTINATION share/doc/vantreltessel)

# `cpack` must not build every target of the build folder (tests, benchmarks): the package
# script builds what the package holds, then packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantreltessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "room-equipment platform to MQTT bridge")
# CPack puts the summary first and indents these lines itself; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vantreltessel is a long-running service that logs in to a vendor's
room-equipment platform over HTTPS, keeps a TLS websocket to it for pushed
events, and presents every platform device on an MQTT broker under the topic
root vantrel/, each device with an MQTT connection of its own. It keeps a
registry of IoT sub-devices per device in MongoDB.

The package runs it as a hardened systemd service under a system user of its
own.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the user with adduser; the shared libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${vt_pkg_src}/deb/conffiles ${vt_pkg_src}/deb/postinst ${vt_pkg_src}/deb/prerm
    ${vt_pkg_src}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(VT_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The man page and the commented configuration cover every flag of help.txt and every key.
  add_test(NAME package_docs
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/package/check_docs.py ${vt_pkg_src})
  # That check catches what it is meant to catch.
  add_test(NAME package_docs_check_catches_faults
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check_docs_test.sh ${vt_pkg_src})
  # The alerting rules are valid for Prometheus (promtool: Debian's prometheus package).
  add_test(NAME monitoring_rules
    COMMAND promtool check rules ${vt_pkg_src}/monitoring/prometheus-alerts.yml)
  # `vantreltessel --help` prints packaging/help.txt byte for byte.
  add_test(NAME package_help_text
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/package/check_docs.py ${vt_pkg_src}
            --binary $<TARGET_FILE:vantreltessel>)
endif()
