target_sources(zelvan_notebook_impl PRIVATE
  src/exports/export_guard.cpp
  src/exports/export_records.cpp
  src/exports/export_history.cpp
  src/exports/text_output.cpp
  src/exports/render.cpp
  src/exports/content_walk.cpp
  src/exports/chunked_text.cpp
  src/exports/export_command.cpp)
zelvan_test(exports_tests
  SOURCES
    src/exports/export_records_test.cpp
    src/exports/export_history_test.cpp
    src/exports/render_test.cpp
    src/exports/content_walk_test.cpp
    src/exports/chunked_text_test.cpp
    src/exports/export_command_test.cpp
  LIBS zelvan_notebook_impl)

# PDF exports: shaping, bidi and the font files compiled in as read-only
# data. The CJK face is cut out of its collection at build time; the outline
# emoji font, which Debian does not ship, comes with the prebuilt runtimes.
pkg_check_modules(PDF_TEXT_LIBS REQUIRED IMPORTED_TARGET harfbuzz freetype2)
find_package(ICU REQUIRED COMPONENTS uc)
add_executable(zelvan_font_face_extract src/exports/fonts/face_extract.cpp)
set(zelvan_cjk_font "${CMAKE_CURRENT_BINARY_DIR}/fonts/NotoSansCJKsc-Regular.otf")
add_custom_command(OUTPUT "${zelvan_cjk_font}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/fonts"
  COMMAND zelvan_font_face_extract /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
          "Noto Sans CJK SC" "${zelvan_cjk_font}"
  DEPENDS zelvan_font_face_extract /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  COMMENT "Cutting Noto Sans CJK SC out of its collection")
set(zelvan_noto /usr/share/fonts/truetype/noto)
set(zelvan_pdf_fonts
  /usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf
  ${zelvan_noto}/NotoSansDevanagari-Regular.ttf ${zelvan_noto}/NotoSansArabic-Regular.ttf
  ${zelvan_noto}/NotoSansHebrew-Light.ttf ${zelvan_noto}/NotoSansBengali-Regular.ttf
  ${zelvan_noto}/NotoSansGujarati-Regular.ttf ${zelvan_noto}/NotoSansGurmukhi-Regular.ttf
  ${zelvan_noto}/NotoSansKannada-Regular.ttf ${zelvan_noto}/NotoSansMalayalam-Regular.ttf
  ${zelvan_noto}/NotoSansOriya-Regular.ttf ${zelvan_noto}/NotoSansSinhala-Regular.ttf
  ${zelvan_noto}/NotoSansTamil-Regular.ttf ${zelvan_noto}/NotoSansTelugu-Regular.ttf
  ${zelvan_noto}/NotoSansThai-Regular.ttf
  "${ZELVAN_EMOJI_FONT}"
  "${zelvan_cjk_font}")
set(zelvan_font_asm "")
set(zelvan_font_files "")
set(zelvan_font_table "")
set(zelvan_font_index 0)
foreach(font IN LISTS zelvan_pdf_fonts)
  set(symbol "zelvan_pdf_font_${zelvan_font_index}")
  if(NOT font STREQUAL zelvan_cjk_font AND NOT EXISTS "${font}")
    message(FATAL_ERROR "font file ${font} is missing: run scripts/install-deps")
  endif()
  list(APPEND zelvan_font_files "${font}")
  set(data ".incbin \\\"${font}\\\"\\n")
  string(APPEND zelvan_font_asm "__asm__(\".pushsection .rodata.zelvan_pdf_fonts,\\\"a\\\",@progbits\\n.balign 16\\n"
    ".globl ${symbol}_begin\\n.hidden ${symbol}_begin\\n${symbol}_begin:\\n${data}"
    ".globl ${symbol}_end\\n.hidden ${symbol}_end\\n${symbol}_end:\\n.popsection\\n\");\n"
    "extern \"C\" const unsigned char ${symbol}_begin[];\nextern \"C\" const unsigned char ${symbol}_end[];\n")
  string(APPEND zelvan_font_table "      {${symbol}_begin, ${symbol}_end},\n")
  math(EXPR zelvan_font_index "${zelvan_font_index} + 1")
endforeach()
set(zelvan_font_source "${CMAKE_CURRENT_BINARY_DIR}/pdf_font_data.cpp")
file(CONFIGURE OUTPUT "${zelvan_font_source}" CONTENT [[
// Generated: the PDF font files, compiled in.
#include <cstddef>
#include <span>

@zelvan_font_asm@
namespace zelvan::pdf {
std::span<const unsigned char> font_file(std::size_t index) {
  struct Range {
    const unsigned char* begin;
    const unsigned char* end;
  };
  static const Range kFiles[] = {
@zelvan_font_table@  };
  if (index >= sizeof kFiles / sizeof kFiles[0]) return {};
  return {kFiles[index].begin, kFiles[index].end};
}
}  // namespace zelvan::pdf
]] @ONLY)
set_source_files_properties("${zelvan_font_source}" PROPERTIES
  OBJECT_DEPENDS "${zelvan_font_files}")
target_sources(zelvan_notebook_impl PRIVATE
  "${zelvan_font_source}"
  src/exports/pdf_fonts.cpp
  src/exports/attachment_image.cpp
  src/exports/pdf.cpp
  src/exports/pdf_map.cpp
  src/exports/enex.cpp
  src/exports/export_options.cpp)
target_link_libraries(zelvan_notebook_impl PRIVATE PkgConfig::PDF_TEXT_LIBS ICU::uc)
zelvan_test(pdf_tests
  SOURCES src/exports/pdf_fonts_test.cpp src/exports/pdf_test.cpp src/exports/enex_test.cpp
  LIBS zelvan_notebook_impl PkgConfig::PDF_TEXT_LIBS)
zelvan_test(attachment_image_tests
  SOURCES src/exports/attachment_image_test.cpp
  LIBS zelvan_notebook_impl PkgConfig::IMAGE_LIBS)
