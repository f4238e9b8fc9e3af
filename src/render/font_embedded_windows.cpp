// The receipt font's bytes, pulled in by the assembler (PE/COFF read-only data). CMake
// passes the font's path and digest and makes this object depend on the file.
#ifndef CALVERIN_EMBEDDED_FONT_FILE
#error "CALVERIN_EMBEDDED_FONT_FILE must name the receipt font file"
#endif

// The digest changes the preprocessed text whenever the font does, so a compiler cache
// never hands back an object built from an older file at the same path.
[[maybe_unused]] static const char kEmbeddedFontDigest[] = CALVERIN_EMBEDDED_FONT_DIGEST;

asm(".section .rdata, \"dr\"\n"
    ".balign 64\n"
    ".globl calverin_embedded_font_begin\n"
    "calverin_embedded_font_begin:\n"
    ".incbin \"" CALVERIN_EMBEDDED_FONT_FILE "\"\n"
    ".globl calverin_embedded_font_end\n"
    "calverin_embedded_font_end:\n"
    ".text\n");
