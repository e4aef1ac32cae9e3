# Installs the program as one folder under the prefix, which an update later replaces whole:
#   <prefix>/lib/vantrel/   the program, the engine's launcher with its engine folder, side programs
#   <prefix>/bin/vantrel    the command, a link to the program
#   <prefix>/share/         the .desktop entry and the icon
# Run by `cmake --install`; the variables come from app/CMakeLists.txt.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_app "${_root}/lib/vantrel")

file(INSTALL "${VANTREL_PROGRAM}" DESTINATION "${_app}" USE_SOURCE_PERMISSIONS RENAME vantrel)
foreach(_side IN LISTS VANTREL_SIDE_PROGRAMS)
  if(EXISTS "${_side}")
    file(INSTALL "${_side}" DESTINATION "${_app}" USE_SOURCE_PERMISSIONS)
  endif()
endforeach()
# The set-up's private engine travels with the program; an engine found on the search path
# stays the system's.
if(EXISTS "${VANTREL_ENGINE_ROOT}/usr/bin/iperf3")
  file(REMOVE_RECURSE "${_app}/engine")
  file(INSTALL "${VANTREL_ENGINE_ROOT}/" DESTINATION "${_app}/engine" USE_SOURCE_PERMISSIONS)
  file(INSTALL "${VANTREL_PACKAGING}/traffic-engine" DESTINATION "${_app}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
elseif(EXISTS "${VANTREL_ENGINE_LAUNCHER}")
  file(INSTALL "${VANTREL_ENGINE_LAUNCHER}" DESTINATION "${_app}" USE_SOURCE_PERMISSIONS)
endif()
# Only a folder that carries this file is replaced by an update.
file(WRITE "${_app}/installed-copy" "${VANTREL_VERSION}\n")

file(MAKE_DIRECTORY "${_root}/bin")
file(REMOVE "${_root}/bin/vantrel")
file(CREATE_LINK "../lib/vantrel/vantrel" "${_root}/bin/vantrel" SYMBOLIC)

set(VANTREL_COMMAND "${CMAKE_INSTALL_PREFIX}/bin/vantrel")
configure_file("${VANTREL_PACKAGING}/vantrel.desktop.in"
               "${_root}/share/applications/${VANTREL_IDENTIFIER}.desktop" @ONLY)
file(INSTALL "${VANTREL_ICON}" DESTINATION "${_root}/share/icons/hicolor/scalable/apps"
     RENAME "${VANTREL_IDENTIFIER}.svg")
message(STATUS "Installed: ${_app}")
