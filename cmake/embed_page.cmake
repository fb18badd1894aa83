cmake_minimum_required(VERSION 3.25)
# cmake -DPAGE=... -DSTYLE=... -DSCRIPT=... -DOUT=... [-DNAME=kOverlayPage] -P embed_page.cmake
# The control page as one document, its style and script put in place of
# the markers, written as a C++ byte array (no terminating zero) into OUT.
if(NOT NAME)
  set(NAME kControlPage)
endif()
file(READ "${PAGE}" page)
file(READ "${STYLE}" style)
file(READ "${SCRIPT}" script)
string(REPLACE "/*@STYLE@*/" "${style}" page "${page}")
string(REPLACE "//@SCRIPT@" "${script}" page "${page}")
file(WRITE "${OUT}.html" "${page}")
file(READ "${OUT}.html" hex HEX)
file(REMOVE "${OUT}.html")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from tools/mic/web by cmake/embed_page.cmake; do not edit.\n#pragma once\n\n"
     "namespace mic {\ninline constexpr unsigned char ${NAME}[] = {\n${bytes}\n};\n}  // namespace mic\n")
file(RENAME "${OUT}.tmp" "${OUT}")
