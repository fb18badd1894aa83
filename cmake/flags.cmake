# Flags chosen on purpose:
# - -ffp-contract=off: the engine fuses exactly where it writes std::fma and
#   nowhere else, so every target computes the same samples.
# - -fno-exceptions -fno-rtti: the code throws nothing, and leaving the C++
#   unwinder out keeps the library's GLIBC floor at 2.27 (see runtime_support).
# - hidden visibility: the library exports VSTPluginMain only.
set(GRAVEMAW_COMMON_FLAGS -ffp-contract=off -fno-exceptions -fno-rtti
    -fvisibility=hidden -fvisibility-inlines-hidden -ffunction-sections -fdata-sections -Wall -Wextra)
if(GRAVEMAW_WERROR)
  list(APPEND GRAVEMAW_COMMON_FLAGS -Werror)
endif()

add_library(gravemaw_flags INTERFACE)
target_compile_options(gravemaw_flags INTERFACE ${GRAVEMAW_COMMON_FLAGS})
# The include roots: the project (tools/, tests/, bench/), the plug-ins' wing
# (framework/, dsp/, effect/, vst2/, lv2/) and the development kit (testhost/).
set(GRAVEMAW_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/plugins ${PROJECT_SOURCE_DIR}/devkit)
target_include_directories(gravemaw_flags INTERFACE ${GRAVEMAW_INCLUDE_ROOTS})

# Everything built with the ordinary C++ runtime (the programs, their
# libraries, the test hosts, the tests and the benchmarks): the warnings, and
# no contraction of floating-point operations, so their arithmetic on samples
# is the plug-ins'.
add_library(gravemaw_tool_flags INTERFACE)
target_compile_options(gravemaw_tool_flags INTERFACE -Wall -Wextra $<$<BOOL:${GRAVEMAW_WERROR}>:-Werror> -ffp-contract=off)

if(GRAVEMAW_SANITIZE)
  # The code is built without RTTI, which the vptr check needs: left on, it
  # flags every virtual call that GoogleTest makes on a test's own objects.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The link of a plug-in binary: the static C++ runtime with its symbols kept
# local, one export (the version script), no undefined symbols, no text
# relocations, only libc and libm as NEEDED entries, and on aarch64 segments
# aligned to 64 KiB so that kernels with 4, 16 and 64 KiB pages load it.
function(gravemaw_plugin_link_options target version_script)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${version_script}
    -Wl,--no-undefined -Wl,-z,text -Wl,-z,relro -Wl,-z,now -Wl,--as-needed
    -Wl,--exclude-libs,ALL -Wl,--gc-sections)
  if(NOT GRAVEMAW_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    target_link_options(${target} PRIVATE -Wl,-z,max-page-size=0x10000)
  endif()
endfunction()

# A command-line program as Debian hardens its own: checked buffer calls,
# stack protection, and its relocations read-only once resolved at start.
function(gravemaw_program_hardening target)
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  if(NOT GRAVEMAW_SANITIZE)
    # The checks need the optimizer; an unoptimized build goes without them.
    target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
endfunction()

# Where hosts look for plug-ins installed under a system prefix (/usr/lib/vst,
# /usr/lib/lv2, /usr/lib/clap and /usr/lib/vst3 for /usr). An install into
# the user's home goes to ~/.vst, ~/.lv2, ~/.clap and ~/.vst3 instead, decided
# at install time (packaging/install-layout.cmake).
set(GRAVEMAW_VST_DIR "lib/vst" CACHE PATH "Install folder of the VST 2.x library under a system prefix, relative to it")
set(GRAVEMAW_LV2_DIR "lib/lv2" CACHE PATH "Install folder of the LV2 bundle under a system prefix, relative to it")
set(GRAVEMAW_CLAP_DIR "lib/clap" CACHE PATH "Install folder of the CLAP binary under a system prefix, relative to it")
set(GRAVEMAW_VST3_DIR "lib/vst3" CACHE PATH "Install folder of the VST3 bundle under a system prefix, relative to it")
