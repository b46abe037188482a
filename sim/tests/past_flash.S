@ A program whose contents run past the end of the flash.
        .section .flashvec, "ax"
        .global _start
_start: b       .
        .section .past_end, "ax"
        .word   1, 2, 3, 4
