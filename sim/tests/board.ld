/* Layout of the simulator's test programs: code in flash, the vectors copied to RAM. */
ENTRY(_start)
MEMORY
{
  flash (rx) : ORIGIN = 0x00100000, LENGTH = 256K
  ram (rwx) : ORIGIN = 0x00200000, LENGTH = 64K
}
SECTIONS
{
  .text : { *(.flashvec) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  .ramvec : { _ramvec_start = .; *(.ramvec) . = ALIGN(4); _ramvec_end = .; } > ram AT > flash
  _ramvec_load = LOADADDR(.ramvec);
  .past_end 0x0013FFF8 : { *(.past_end) }
  Top_Stack = 0x00204000;
  end = _ramvec_end;
}
