# Runs at install time, when the prefix is known: writes the systemd unit with the binary's path
# and its working directory, and puts the example configuration there as config.yaml (mode 0640:
# it holds the database password). MOX_SOURCE_DIR and MOX_STAGING_DIR come from packaging.cmake.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(MOX_CONFDIR /etc/moxname)
else()
  set(MOX_CONFDIR ${CMAKE_INSTALL_PREFIX}/etc/moxname)
endif()
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
set(MOX_BINDIR ${prefix}/bin)
# One staging folder per destination: installs into several places may run at once.
string(MD5 staging "$ENV{DESTDIR}|${prefix}")
set(staging ${MOX_STAGING_DIR}/${staging})
configure_file(${MOX_SOURCE_DIR}/deploy/systemd/moxname.service.in ${staging}/moxname.service
  @ONLY)
file(INSTALL ${staging}/moxname.service DESTINATION ${prefix}/lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${MOX_SOURCE_DIR}/deploy/config.example.yaml DESTINATION ${MOX_CONFDIR}
  RENAME config.yaml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
