/* Linker script for a gauge module: a 32-bit DLL with no C runtime that imports
   nothing. Unlike the default script it writes no import descriptor (the module has
   no import directory at all), drops unwind tables, keeps zero-initialised data
   inside .data so every record is file-backed, and keeps all read-only data in one
   section. With no runtime, nothing runs constructors, destructors or TLS callbacks:
   a module that brings one fails to link, saying so. DWARF sections (from -g) come last and are never loaded: the module's own
   link (-s) drops them, and the link that writes the separate debug file keeps them,
   so code and records sit at the same addresses in both. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    *(.bss)
    *(.bss.*)
    *(COMMON)
    /* The lists a runtime's startup and shutdown walk. No runtime runs them here, so they
       are gathered only to be found empty (the ASSERTs below): a module that has one fails
       to link instead of losing its constructors in silence. */
    ___gauge_constructors = .;
    *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*)
    *(.init_array) *(.init_array.*) *(.fini_array) *(.fini_array.*)
    *(.CRT$XC*) *(.CRT$XI*) *(.CRT$XP*) *(.CRT$XT*)
    ___gauge_constructors_end = .;
    *(.CRT$XL*)
    ___gauge_tls_callbacks_end = .;
  }
  /* Read-only data: the export directory first (the linker finds it by this section's
     name and gives the directory the section's extent; no export names an address in
     it, so none reads as a forwarder), then the constants and read-only lists, which
     so take no section, and no file-aligned block, of their own. */
  .edata BLOCK(__section_alignment__) :
  {
    *(.edata)
    . = ALIGN(8);
    *(.rdata)
    *(SORT(.rdata$*))
    *(.rodata) *(.rodata.*)
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  .debug_aranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_aranges) }
  .debug_info BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_info) }
  .debug_abbrev BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_abbrev) }
  .debug_line BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line) }
  .debug_frame BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_frame) }
  .debug_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str) }
  .debug_line_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line_str) }
  .debug_loc BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loc) }
  .debug_loclists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loclists) }
  .debug_ranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_ranges) }
  .debug_rnglists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_rnglists) }
  .debug_macro BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_macro) }
  .debug_macinfo BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_macinfo) }
  .debug_addr BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_addr) }
  .debug_str_offsets BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str_offsets) }
  .debug_names BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_names) }
  .debug_types BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_types) }
  .debug_pubnames BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_pubnames) }
  .debug_pubtypes BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_pubtypes) }
  ASSERT(___gauge_constructors == ___gauge_constructors_end,
         "a freestanding gauge module runs no constructors: a global object here has a constructor that does work, or a function is marked __attribute__((constructor)), and nothing would call it. Make the object constinit (its value worked out while compiling), or build the module with RUNTIME ordinary, whose startup runs constructors. To find the object: -Wl,-Map,module.map and look for .ctors")
  ASSERT(___gauge_constructors_end == ___gauge_tls_callbacks_end,
         "a freestanding gauge module runs no TLS callbacks: a function here is placed in .CRT$XL* and nothing would call it. Build the module with RUNTIME ordinary, whose TLS directory lists them")
  /DISCARD/ :
  {
    *(.eh_frame*)
    *(.pdata*)
    *(.xdata*)
    *(.CRT$*)
    *(.drectve)
    *(.comment)
    *(.note*)
    *(.gnu.lto_*)
    *(.debug$*)
    *(.stab) *(.stabstr)
  }
}
