# The third-party notices the About page shows, assembled when the build is configured: the OFL texts of the
# embedded fonts (committed beside them) and the Debian copyright file of every package whose code the module
# links or loads. One table lists them all; tests/shell/settings/NoticesTests.cpp checks that every shared
# library the built module needs (beyond the C/C++ runtime) is matched by a row.
#
# Row: component | Debian package (its /usr/share/doc/<package>/copyright) | library names the row covers
# (regular expressions over the file name of a library, comma separated, without "|" or ","; empty for a
# component with no library of its own).
set(TAVORINE_NOTICE_ROWS
    "JUCE, with the code it embeds|juce-modules-source|"
    "VST3 SDK (embedded in JUCE's modules)|juce-modules-source|"
    "libopus|libopus0|^libopus\\.so"
    "libFLAC|libflac12|^libFLAC\\.so"
    "libsodium|libsodium23|^libsodium\\.so"
    "OpenSSL libcrypto|libssl3|^libcrypto\\.so"
    "GStreamer|libgstreamer1.0-0|^libgstreamer-1\\.0\\.so,^libgstbase-1\\.0\\.so,^libgstcheck-1\\.0\\.so,^libgstcontroller-1\\.0\\.so,^libgstnet-1\\.0\\.so"
    "GStreamer base libraries|libgstreamer-plugins-base1.0-0|^libgstapp-1\\.0\\.so,^libgstaudio-1\\.0\\.so,^libgstallocators-1\\.0\\.so,^libgstfft-1\\.0\\.so,^libgstgl-1\\.0\\.so,^libgstpbutils-1\\.0\\.so,^libgstriff-1\\.0\\.so,^libgstrtp-1\\.0\\.so,^libgstrtsp-1\\.0\\.so,^libgstsdp-1\\.0\\.so,^libgsttag-1\\.0\\.so,^libgstvideo-1\\.0\\.so"
    "GStreamer bad libraries (WebRTC)|libgstreamer-plugins-bad1.0-0|^libgstwebrtc-1\\.0\\.so,^libgstwebrtcnice-1\\.0\\.so,^libgstcodecparsers-1\\.0\\.so,^libgstmpegts-1\\.0\\.so,^libgstbasecamerabinsrc-1\\.0\\.so,^libgsttranscoder-1\\.0\\.so,^libgstplay-1\\.0\\.so,^libgstplayer-1\\.0\\.so,^libgstsctp-1\\.0\\.so"
    "GStreamer base plugins|gstreamer1.0-plugins-base|"
    "GStreamer good plugins|gstreamer1.0-plugins-good|"
    "GStreamer bad plugins (webrtcbin, dtls, srtp, sctp)|gstreamer1.0-plugins-bad|"
    "GStreamer nice plugin|gstreamer1.0-nice|"
    "libnice|libnice10|^libnice\\.so"
    "GLib|libglib2.0-0|^libglib-2\\.0\\.so,^libgobject-2\\.0\\.so,^libgio-2\\.0\\.so,^libgmodule-2\\.0\\.so,^libgthread-2\\.0\\.so"
    "libcurl|libcurl4|^libcurl\\.so"
    "FreeType|libfreetype6|^libfreetype\\.so"
    "libpng|libpng16-16|^libpng16\\.so"
    "libjpeg-turbo|libjpeg62-turbo|^libjpeg\\.so"
    "OpenGL (GLVND)|libglvnd0|^libGLdispatch\\.so"
    "OpenGL GL library|libgl1|^libGL\\.so"
    "OpenGL GLX library|libglx0|^libGLX\\.so"
    "libX11|libx11-6|^libX11\\.so"
    "libXau|libxau6|^libXau\\.so"
    "libXdmcp|libxdmcp6|^libXdmcp\\.so"
    "libxcb|libxcb1|^libxcb\\.so"
    "zlib|zlib1g|^libz\\.so"
    "libffi|libffi8|^libffi\\.so"
    "PCRE2|libpcre2-8-0|^libpcre2-8\\.so"
    "libmount|libmount1|^libmount\\.so"
    "libblkid|libblkid1|^libblkid\\.so"
    "libselinux|libselinux1|^libselinux\\.so"
    "ORC|liborc-0.4-0|^liborc-0\\.4\\.so"
    "libogg|libogg0|^libogg\\.so"
    "libunwind|libunwind8|^libunwind\\.so"
    "elfutils libdw|libdw1|^libdw\\.so"
    "elfutils libelf|libelf1|^libelf\\.so"
    "XZ Utils liblzma|liblzma5|^liblzma\\.so"
    "bzip2|libbz2-1.0|^libbz2\\.so"
    "Brotli|libbrotli1|^libbrotlicommon\\.so,^libbrotlidec\\.so,^libbrotlienc\\.so"
    "libbsd|libbsd0|^libbsd\\.so"
    "libmd|libmd0|^libmd\\.so")
set(TAVORINE_NOTICE_FONTS
    "Inter|${CMAKE_CURRENT_SOURCE_DIR}/Resources/fonts/OFL-Inter.txt"
    "DM Mono|${CMAKE_CURRENT_SOURCE_DIR}/Resources/fonts/OFL-DMMono.txt")

set(TAVORINE_NOTICES_DIR "${CMAKE_CURRENT_BINARY_DIR}/notices")
set(TAVORINE_NOTICES_TEXT "${TAVORINE_NOTICES_DIR}/ThirdPartyNotices.txt")
set(TAVORINE_NOTICES_TABLE "${TAVORINE_NOTICES_DIR}/NoticesTable.txt")
file(MAKE_DIRECTORY "${TAVORINE_NOTICES_DIR}")

set(notices "Third-party notices\n\nTavorine is built on the components below. Each section holds its licence text as the distribution ships it.\n\nComponent | Debian package\n")
set(table "")
foreach(row IN LISTS TAVORINE_NOTICE_ROWS)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 component)
    list(GET fields 1 package)
    string(APPEND notices "${component} | ${package}\n")
    string(APPEND table "${row}\n")
endforeach()
foreach(font IN LISTS TAVORINE_NOTICE_FONTS)
    string(REPLACE "|" ";" fields "${font}")
    list(GET fields 0 family)
    string(APPEND notices "${family} font | SIL Open Font License 1.1\n")
endforeach()

# The licence texts go in as they are, byte for byte (CMake's own file reading would drop carriage returns):
# small heading files and the texts are concatenated with cat.
set(parts "${TAVORINE_NOTICES_DIR}/part-0.txt")
file(WRITE "${TAVORINE_NOTICES_DIR}/part-0.txt" "${notices}")
set(part_index 0)
set(included_packages "")
set(licences "")
foreach(font IN LISTS TAVORINE_NOTICE_FONTS)
    string(REPLACE "|" ";" fields "${font}")
    list(GET fields 0 family)
    list(GET fields 1 path)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    list(APPEND licences "${family} font" "${path}")
endforeach()
foreach(row IN LISTS TAVORINE_NOTICE_ROWS)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 1 package)
    if(package IN_LIST included_packages)
        continue()
    endif()
    list(APPEND included_packages "${package}")
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
        message(FATAL_ERROR "Third-party notices: ${copyright} is missing (is the package ${package} installed?)")
    endif()
    list(APPEND licences "${package} (${copyright})" "${copyright}")
endforeach()
list(LENGTH licences licence_items)
math(EXPR last "${licence_items} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET licences ${i} heading)
    list(GET licences ${j} path)
    math(EXPR part_index "${part_index} + 1")
    set(part "${TAVORINE_NOTICES_DIR}/part-${part_index}.txt")
    file(WRITE "${part}" "\n======== ${heading} ========\n\n")
    list(APPEND parts "${part}" "${path}")
endforeach()
execute_process(COMMAND cat ${parts} OUTPUT_FILE "${TAVORINE_NOTICES_TEXT}.new" RESULT_VARIABLE cat_result)
if(NOT cat_result EQUAL 0)
    message(FATAL_ERROR "Third-party notices: could not assemble ${TAVORINE_NOTICES_TEXT}")
endif()
file(WRITE "${TAVORINE_NOTICES_TABLE}.new" "${table}")
# Rewritten only when the content changed, so a reconfigure does not rebuild the module.
file(COPY_FILE "${TAVORINE_NOTICES_TEXT}.new" "${TAVORINE_NOTICES_TEXT}" ONLY_IF_DIFFERENT)
file(COPY_FILE "${TAVORINE_NOTICES_TABLE}.new" "${TAVORINE_NOTICES_TABLE}" ONLY_IF_DIFFERENT)

juce_add_binary_data(TavorineNotices
    HEADER_NAME TavorineNotices.h
    NAMESPACE TavorineNotices
    SOURCES "${TAVORINE_NOTICES_TEXT}" "${TAVORINE_NOTICES_TABLE}")
