# Runs when installing. Places, for the prefix in use:
#   settings.xml     <etc>/kestrova/settings.xml, owner read/write only (it
#                    holds the password); an existing one is kept
#   kestrovad.service <prefix>/lib/systemd/system/
#   kestrovad.init   <etc>/init.d/kestrovad
#   kestrova.sysusers <prefix>/lib/sysusers.d/kestrova.conf (the service's user)
#   kestrova.tmpfiles <prefix>/lib/tmpfiles.d/kestrova.conf (settings owner)
#   gateway.xml      <etc>/kestrova/gateway.xml, owner read/write only; an
#                    existing one is kept
#   kestrova-gateway.service and kestrova-gateway.init likewise
# where <etc> is /etc for the prefixes /usr and /, else <prefix>/etc, so a
# device install with --prefix /usr finds its settings in /etc/kestrova.

function(kestrova_clean_path variable path)
  string(REGEX REPLACE "/+" "/" path "${path}")
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/" OR prefix STREQUAL "/")
  set(etc "/etc")
else()
  set(etc "${prefix}/${KESTROVA_SYSCONFDIR}")
endif()
kestrova_clean_path(etc "${etc}")
kestrova_clean_path(KESTROVAD "${prefix}/${KESTROVA_SBINDIR}/kestrovad")
kestrova_clean_path(KESTROVA_GATEWAY "${prefix}/${KESTROVA_BINDIR}/kestrova-gateway")
kestrova_clean_path(KESTROVA_CONFDIR "${etc}/kestrova")
kestrova_clean_path(systemd_dir "${prefix}/lib/systemd/system")
kestrova_clean_path(sysusers_dir "${prefix}/lib/sysusers.d")
kestrova_clean_path(tmpfiles_dir "${prefix}/lib/tmpfiles.d")

# Installs an example settings file as <confdir>/<name>, unless a file of
# that name is there already: an upgrade never overwrites what was edited.
function(kestrova_install_settings example name)
  if(EXISTS "$ENV{DESTDIR}${KESTROVA_CONFDIR}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${KESTROVA_CONFDIR}/${name}")
  else()
    file(INSTALL "${example}" DESTINATION "${KESTROVA_CONFDIR}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endfunction()

kestrova_install_settings("${KESTROVA_EXAMPLE_SETTINGS}" settings.xml)

configure_file("${KESTROVA_PACKAGING_DIR}/kestrovad.service"
               "${KESTROVA_STAGING_DIR}/kestrovad.service" @ONLY)
configure_file("${KESTROVA_PACKAGING_DIR}/kestrova.tmpfiles"
               "${KESTROVA_STAGING_DIR}/tmpfiles/kestrova.conf" @ONLY)
configure_file("${KESTROVA_PACKAGING_DIR}/kestrova.sysusers"
               "${KESTROVA_STAGING_DIR}/sysusers/kestrova.conf" COPYONLY)
configure_file("${KESTROVA_PACKAGING_DIR}/kestrovad.init"
               "${KESTROVA_STAGING_DIR}/kestrovad" @ONLY)
file(INSTALL "${KESTROVA_STAGING_DIR}/kestrovad.service" DESTINATION "${systemd_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${KESTROVA_STAGING_DIR}/sysusers/kestrova.conf" DESTINATION "${sysusers_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${KESTROVA_STAGING_DIR}/tmpfiles/kestrova.conf" DESTINATION "${tmpfiles_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${KESTROVA_STAGING_DIR}/kestrovad" DESTINATION "${etc}/init.d"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

kestrova_install_settings("${KESTROVA_EXAMPLE_GATEWAY_SETTINGS}" gateway.xml)
configure_file("${KESTROVA_PACKAGING_DIR}/kestrova-gateway.service"
               "${KESTROVA_STAGING_DIR}/kestrova-gateway.service" @ONLY)
configure_file("${KESTROVA_PACKAGING_DIR}/kestrova-gateway.init"
               "${KESTROVA_STAGING_DIR}/kestrova-gateway" @ONLY)
file(INSTALL "${KESTROVA_STAGING_DIR}/kestrova-gateway.service" DESTINATION "${systemd_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${KESTROVA_STAGING_DIR}/kestrova-gateway" DESTINATION "${etc}/init.d"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
