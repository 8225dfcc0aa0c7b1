/* Linker script for a gauge module: a 32-bit DLL with no C runtime that imports
   nothing. Unlike the default script it writes no import descriptor (the module has
   no import directory at all), drops unwind tables, keeps zero-initialised data
   inside .data so every record is file-backed, and keeps all read-only data in one
   section. */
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
  /DISCARD/ :
  {
    *(.eh_frame*)
    *(.pdata*)
    *(.xdata*)
    *(.ctors) *(.dtors) *(.ctors.*) *(.dtors.*) *(.CRT$*)
    *(.drectve)
    *(.comment)
    *(.note*)
    *(.gnu.lto_*)
    *(.debug*)
    *(.debug$*)
    *(.stab) *(.stabstr)
  }
}
