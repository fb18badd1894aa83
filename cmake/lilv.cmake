# lilv (liblilv-dev), for the native programs that host LV2 effects through it:
# the lilv tests and the chain benchmark. LILV_FOUND and PkgConfig::LILV when
# it is installed; never for a cross build.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(LILV IMPORTED_TARGET GLOBAL lilv-0)
  endif()
endif()
