# Assembles Barkline.app afresh (cmake -P, run by the `bundle` target):
#   Contents/MacOS/barkline, fenrow, fenrow-compress   the programs themselves
#   Contents/MacOS/barkline-update-helper  installs a verified copy of a staged update
#   Contents/Resources/static/        the web assets and the tray icon
#   Contents/Resources/trusted-keys/  the signify public keys updates must carry
#   Contents/Resources/team-id        the key number updates must be signed with
#   Contents/Info.plist               CFBundleShortVersionString
# Inputs: OUT, BARKLINE, FENROW, COMPRESS, HELPER, SOURCE_DIR, VERSION_OVERRIDE, TEAM_ID,
# TRUSTED_KEYS (|-separated).
if(VERSION_OVERRIDE STREQUAL "")
  file(READ "${SOURCE_DIR}/VERSION" version)
  string(STRIP "${version}" version)
else()
  set(version "${VERSION_OVERRIDE}")
endif()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/Contents/MacOS" "${OUT}/Contents/Resources/trusted-keys")
file(COPY "${BARKLINE}" "${FENROW}" "${COMPRESS}" "${HELPER}" DESTINATION "${OUT}/Contents/MacOS" FOLLOW_SYMLINK_CHAIN)
file(COPY "${SOURCE_DIR}/static" DESTINATION "${OUT}/Contents/Resources")
string(REPLACE "|" ";" TRUSTED_KEYS "${TRUSTED_KEYS}")
foreach(key IN LISTS TRUSTED_KEYS)
  if(NOT EXISTS "${key}")
    message(FATAL_ERROR "BARKLINE_TRUSTED_KEYS: no such key file: ${key}")
  endif()
  file(COPY "${key}" DESTINATION "${OUT}/Contents/Resources/trusted-keys")
endforeach()

if(NOT TEAM_ID STREQUAL "")
  file(WRITE "${OUT}/Contents/Resources/team-id" "${TEAM_ID}\n")
endif()

# The version is text inside XML.
string(REPLACE "&" "&amp;" BUNDLE_VERSION_XML "${version}")
string(REPLACE "<" "&lt;" BUNDLE_VERSION_XML "${BUNDLE_VERSION_XML}")
string(REPLACE ">" "&gt;" BUNDLE_VERSION_XML "${BUNDLE_VERSION_XML}")
configure_file("${SOURCE_DIR}/packaging/bundle/Info.plist.in" "${OUT}/Contents/Info.plist" @ONLY)
message(STATUS "Barkline.app ${version} in ${OUT}")
