@ Loops of known instructions for the simulator's cycle model: r7 chooses the loop (0 ARM in
@ flash, 1 Thumb in flash, 2 ARM in RAM), r5 its number of passes, r6 the value written to
@ MC_FMR first (the flash wait states in bits 8-9). Each loop ends at `done`. Per pass, by the
@ ARM7TDMI's cycle counts (seq: sequential code fetches, with the branch's refill: a
@ non-sequential fetch at its target and a sequential one):
@   ARM:   9 instructions, seq 10, non-seq 1, data 8, a constant from the code's memory 1,
@          internal 6 (the loads 3, the register shift 1, the multiply 2)
@   Thumb: the same counts
        .syntax unified
        .equ MC, 0xFFFFFF00
        .equ SCRATCH, 0x00203000
        .equ TOP, 0x00204000

        .section .flashvec, "ax"
        .arm
        .global _start
_start: ldr     pc, =reset
        .rept 7
        b       .
        .endr

        .text
        .arm
reset:  ldr     r0, =MC
        str     r6, [r0, #0x60]         @ MC_FMR
        ldr     r0, =_ramvec_load       @ the RAM loop to RAM
        ldr     r1, =_ramvec_start
        ldr     r2, =_ramvec_end
1:      ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r1, r2
        blo     1b
        ldr     sp, =TOP
        ldr     r4, =SCRATCH
        mov     r2, #3                  @ the shift and the multiplier: small
        cmp     r7, #1
        beq     thumb
        cmp     r7, #2
        ldreq   pc, =ramloop

armloop:
        ldr     r11, =0x12345678        @ S+N+I, the constant from the code's memory
        ldr     r0, [r4]                @ S+N+I
        str     r0, [r4, #4]            @ 2N
        add     r1, r1, r0, lsl r2      @ S+I
        mul     r3, r1, r2              @ S+mI
        ldmia   r4, {r8-r10}            @ 3S+N+I
        stmia   r4, {r8-r10}            @ 2S+2N
        subs    r5, r5, #1              @ S
        bne     armloop                 @ 2S+N
        .global done
done:   b       done
        .ltorg

thumb:  adr     r0, thumbloop + 1
        bx      r0
        .thumb
        .align  2
thumbloop:
        ldr     r0, =0x12345678
        ldr     r0, [r4]
        str     r0, [r4, #4]
        lsls    r1, r2
        muls    r3, r2
        push    {r0-r2}
        pop     {r0-r2}
        subs    r5, #1
        bne     thumbloop
tdone:  b       tdone
        .ltorg

        .section .ramvec, "ax"
        .arm
ramloop:
        ldr     r11, =0x12345678
        ldr     r0, [r4]
        str     r0, [r4, #4]
        add     r1, r1, r0, lsl r2
        mul     r3, r1, r2
        ldmia   r4, {r8-r10}
        stmia   r4, {r8-r10}
        subs    r5, r5, #1
        bne     ramloop
rdone:  b       rdone
        .ltorg
