# Removes what `cmake --install` of this build tree installed, as listed in
# its install_manifest.txt, and then the bundle folder gravemaw.lv2 it leaves
# empty (a host's lilv reports every bundle folder without a manifest.ttl),
# and the folders of the gravemaw.vst3 bundle it leaves empty (the bundle may
# hold other processors' binaries, which stay).
# Folders shared with other software (~/.lv2, ~/.vst, bin, man1) stay.
#   cmake --build build/x86_64 --target uninstall
#   cmake -D MANIFEST=build/x86_64/install_manifest.txt -P packaging/uninstall.cmake
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to remove: no install manifest '${MANIFEST}' (run cmake --install first)")
endif()
file(STRINGS "${MANIFEST}" installed)
set(removed 0)
set(bundles "")
foreach(file IN LISTS installed)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    math(EXPR removed "${removed} + 1")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(folder_name "${folder}" NAME)
  if(folder_name STREQUAL "gravemaw.lv2")
    list(APPEND bundles "${folder}")
  endif()
  if(file MATCHES "^(.*/gravemaw\\.vst3)/Contents/[^/]+/[^/]+$")
    # Innermost first: the processor's folder, Contents, the bundle.
    get_filename_component(contents "${folder}" DIRECTORY)
    list(APPEND vst3_folders "${folder}" "${contents}" "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(folder IN LISTS vst3_folders)
  file(GLOB left "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    file(REMOVE_RECURSE "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES bundles)
foreach(bundle IN LISTS bundles)
  file(GLOB left "${bundle}/*" "${bundle}/.*")
  if(IS_DIRECTORY "${bundle}" AND NOT left)
    file(REMOVE_RECURSE "${bundle}")
  elseif(left)
    message(STATUS "Kept ${bundle}: it holds files the install did not put there")
  endif()
endforeach()
message(STATUS "Removed ${removed} installed files")
