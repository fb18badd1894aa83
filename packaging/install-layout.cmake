# Runs at install time, before the install rules: picks the folders from the
# prefix that `cmake --install --prefix` names then, not from the prefix the
# build was configured with.
#
#   prefix                  plug-ins                           programs, manual pages
#   $HOME or $HOME/.local   ~/.vst, ~/.lv2, ~/.clap, ~/.vst3   ~/.local/bin, ~/.local/share/man
#   any other (/usr, ...)   lib/vst, lib/lv2, lib/clap, lib/vst3  bin, share/man
#
# ~/.vst, ~/.lv2, ~/.clap and ~/.vst3 are where hosts look for one user's
# plug-ins; ~/.local/bin is the user's own folder of programs. The package
# build runs the install script with -DGRAVEMAW_SYSTEM_LAYOUT=ON, which skips
# the guess. Set before this runs: GRAVEMAW_VST_DIR, GRAVEMAW_LV2_DIR,
# GRAVEMAW_CLAP_DIR and GRAVEMAW_VST3_DIR, the system folders relative to the
# prefix.

function(_gravemaw_clean_path var path)
  cmake_path(SET p NORMALIZE "${path}")
  string(REGEX REPLACE "(.)/+$" "\\1" p "${p}")
  set(${var} "${p}" PARENT_SCOPE)
endfunction()

set(GRAVEMAW_INSTALL_VST_DIR "${GRAVEMAW_VST_DIR}")
set(GRAVEMAW_INSTALL_LV2_DIR "${GRAVEMAW_LV2_DIR}")
set(GRAVEMAW_INSTALL_CLAP_DIR "${GRAVEMAW_CLAP_DIR}")
set(GRAVEMAW_INSTALL_VST3_DIR "${GRAVEMAW_VST3_DIR}")
set(GRAVEMAW_INSTALL_BIN_DIR "bin")
set(GRAVEMAW_INSTALL_MAN_DIR "share/man")

if(NOT GRAVEMAW_SYSTEM_LAYOUT AND NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
  _gravemaw_clean_path(_gravemaw_prefix "${CMAKE_INSTALL_PREFIX}")
  _gravemaw_clean_path(_gravemaw_home "$ENV{HOME}")
  if(_gravemaw_prefix STREQUAL _gravemaw_home)
    set(GRAVEMAW_INSTALL_VST_DIR ".vst")
    set(GRAVEMAW_INSTALL_LV2_DIR ".lv2")
    set(GRAVEMAW_INSTALL_CLAP_DIR ".clap")
    set(GRAVEMAW_INSTALL_VST3_DIR ".vst3")
    set(GRAVEMAW_INSTALL_BIN_DIR ".local/bin")
    set(GRAVEMAW_INSTALL_MAN_DIR ".local/share/man")
  elseif(_gravemaw_prefix STREQUAL "${_gravemaw_home}/.local")
    set(GRAVEMAW_INSTALL_VST_DIR "../.vst")
    set(GRAVEMAW_INSTALL_LV2_DIR "../.lv2")
    set(GRAVEMAW_INSTALL_CLAP_DIR "../.clap")
    set(GRAVEMAW_INSTALL_VST3_DIR "../.vst3")
  endif()
  if(GRAVEMAW_INSTALL_VST_DIR MATCHES "^(\\.\\./)?\\.vst$")
    message(STATUS "Installing for one user: the plug-ins into ${_gravemaw_home}/.vst, "
                   "${_gravemaw_home}/.lv2, ${_gravemaw_home}/.clap and ${_gravemaw_home}/.vst3, the programs into "
                   "${_gravemaw_home}/.local/bin")
  endif()
endif()
