/* RISC-V 64 EFI images, linked by ld.lld -pie and turned into PE by
   tools/glyphdump/elf_to_pe.py. Addresses are image offsets: the first page
   holds the PE headers, then each output section starts a page of its own, so
   the firmware can give each its own protection. The converter knows these
   four sections alone. */
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  /* .data.rel.ro is written only by the loader's relocations, before the
     firmware protects the image: it is as constant as the rest. */
  .rodata : { *(.rodata .rodata.* .srodata .srodata.* .data.rel.ro .data.rel.ro.*) }
  . = ALIGN(0x1000);
  .data : { *(.data .data.* .sdata .sdata.*) }
  . = ALIGN(0x1000);
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  /* What a dynamic loader would read, kept apart from the image: the
     converter takes the relocations from .rela.dyn and leaves the rest out. */
  . = ALIGN(0x1000);
  .rela.dyn : { *(.rela.dyn) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
}
