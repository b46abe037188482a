/* Link of the firmware for the AT91SAM7X256: code and constants in flash at 0x100000, the
 * initialised and zero-initialised data in the first 16 KiB of RAM at 0x200000, the heap above
 * them and the stacks growing down from Top_Stack at the end of those 16 KiB. The exception
 * vectors and entries are initialised data: they are copied to the start of RAM, which the
 * remap shows at address 0; so is the code of section .ramfunc, which runs from RAM. */
ENTRY(_startup)
EXTERN(_startup)

MEMORY
{
    flash (rx)  : ORIGIN = 0x00100000, LENGTH = 256K
    ram   (rwx) : ORIGIN = 0x00200000, LENGTH = 16K
}

Top_Stack = ORIGIN(ram) + LENGTH(ram);

SECTIONS
{
    .text :
    {
        KEEP(*(.reset))          /* the reset entry: the eight vector words at 0x100000 */
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7t) *(.glue_7) *(.v4_bx)
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
        __ctors_start__ = .;     /* constructor table, called in order by the start-up */
        KEEP(*(.preinit_array))
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        KEEP(*(SORT(.ctors.*)))
        KEEP(*(.ctors))
        __ctors_end__ = .;
        . = ALIGN(4);
    } > flash

    .ARM.exidx :                 /* unwinding index of the C library's objects */
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
        . = ALIGN(4);
    } > flash

    _etext = .;                  /* the initial values of the data follow the code */

    .data : AT(_etext)
    {
        _data = .;
        KEEP(*(.vectram))        /* exception vectors and entries first: RAM's start is address 0 */
        __ramfunc_start = .;     /* hot loops, in ARM state: RAM has no wait states */
        *(.ramfunc .ramfunc.*)
        __ramfunc_end = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _edata = .;
    } > ram

    .bss (NOLOAD) :
    {
        _bss_start = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > ram

    end = .;                     /* the heap grows from here toward the stacks */
    PROVIDE(_end = .);

    /* Nothing of the C library's destructors or unwinding is ever run. */
    /DISCARD/ : { *(.fini_array*) *(.dtors*) }

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(_data == ORIGIN(ram), "the exception vectors must start the RAM")
ASSERT(_startup == ORIGIN(flash), "the reset entry must start the flash")
