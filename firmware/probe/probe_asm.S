/* Callers in ARM and in Thumb state for the start-up probe: interrupt-control calls and software
 * interrupts with every register holding a known value, and busy loops that check their
 * registers while interrupts come and go. */

        .syntax unified
        .equ    I_BIT, 0x80

        .text

/* uint32_t probe_cpsr(void): the status register of the caller. */
        .arm
        .align  2
        .global probe_cpsr
        .type   probe_cpsr, %function
probe_cpsr:
        mrs     r0, CPSR
        bx      lr
        .size   probe_cpsr, . - probe_cpsr

/* ---- Calls of IntDisable, IntEnable, IntRestore ------------------------------------------- */

/* void probe_arm_calls(uint32_t out[9]) */
        .arm
        .align  2
        .global probe_arm_calls
        .type   probe_arm_calls, %function
probe_arm_calls:
        push    {r4-r11, lr}
        mov     r4, r0
        mov     r5, #0x55
        mov     r6, #0x66
        mov     r7, #0x77
        mov     r8, #0x88
        mov     r9, #0x99
        mov     r10, #0xAA
        mov     r11, #0xBB
        bl      IntDisable
        str     r0, [r4, #0]
        bl      probe_cpsr
        str     r0, [r4, #4]
        bl      IntEnable
        str     r0, [r4, #8]
        bl      probe_cpsr
        str     r0, [r4, #12]
        bl      IntDisable
        str     r0, [r4, #16]
        bl      probe_cpsr
        str     r0, [r4, #20]
        ldr     r0, [r4, #16]
        bl      IntRestore
        bl      probe_cpsr
        str     r0, [r4, #24]
        ldr     r0, [r4, #0]
        bl      IntRestore
        bl      probe_cpsr
        str     r0, [r4, #28]
        mov     r0, #0                      /* callee-saved registers found changed */
        cmp     r5, #0x55
        addne   r0, r0, #1
        cmp     r6, #0x66
        addne   r0, r0, #1
        cmp     r7, #0x77
        addne   r0, r0, #1
        cmp     r8, #0x88
        addne   r0, r0, #1
        cmp     r9, #0x99
        addne   r0, r0, #1
        cmp     r10, #0xAA
        addne   r0, r0, #1
        cmp     r11, #0xBB
        addne   r0, r0, #1
        str     r0, [r4, #32]
        pop     {r4-r11, lr}
        bx      lr
        .size   probe_arm_calls, . - probe_arm_calls

/* void probe_thumb_calls(uint32_t out[9]) */
        .thumb
        .align  2
        .global probe_thumb_calls
        .thumb_func
        .type   probe_thumb_calls, %function
probe_thumb_calls:
        push    {r4-r7, lr}
        mov     r1, r8
        mov     r2, r9
        mov     r3, r10
        push    {r1-r3}
        mov     r1, r11
        push    {r1}
        movs    r4, r0
        movs    r5, #0x55
        movs    r6, #0x66
        movs    r7, #0x77
        movs    r0, #0x88
        mov     r8, r0
        movs    r0, #0x99
        mov     r9, r0
        movs    r0, #0xAA
        mov     r10, r0
        movs    r0, #0xBB
        mov     r11, r0
        bl      IntDisable
        str     r0, [r4, #0]
        bl      probe_cpsr
        str     r0, [r4, #4]
        bl      IntEnable
        str     r0, [r4, #8]
        bl      probe_cpsr
        str     r0, [r4, #12]
        bl      IntDisable
        str     r0, [r4, #16]
        bl      probe_cpsr
        str     r0, [r4, #20]
        ldr     r0, [r4, #16]
        bl      IntRestore
        bl      probe_cpsr
        str     r0, [r4, #24]
        ldr     r0, [r4, #0]
        bl      IntRestore
        bl      probe_cpsr
        str     r0, [r4, #28]
        movs    r0, #0
        cmp     r5, #0x55
        beq     1f
        adds    r0, #1
1:      cmp     r6, #0x66
        beq     1f
        adds    r0, #1
1:      cmp     r7, #0x77
        beq     1f
        adds    r0, #1
1:      mov     r1, r8
        cmp     r1, #0x88
        beq     1f
        adds    r0, #1
1:      mov     r1, r9
        cmp     r1, #0x99
        beq     1f
        adds    r0, #1
1:      mov     r1, r10
        cmp     r1, #0xAA
        beq     1f
        adds    r0, #1
1:      mov     r1, r11
        cmp     r1, #0xBB
        beq     1f
        adds    r0, #1
1:      str     r0, [r4, #32]
        pop     {r1}
        mov     r11, r1
        pop     {r1-r3}
        mov     r8, r1
        mov     r9, r2
        mov     r10, r3
        pop     {r4-r7}
        pop     {r1}
        bx      r1
        .size   probe_thumb_calls, . - probe_thumb_calls

/* ---- Software interrupts issued directly ---------------------------------------------------
 * r4 points at the results; r1-r3, r5-r10, r12 hold 0x11 * n, r11 the stack pointer. Before each
 * swi the flags are Z and C set (cmp of equal values); after it the flags, the registers and the
 * stack pointer must be as they were, r0 holds the result. A failed check adds 1 to the last
 * result word. */

        .arm
        .macro  ARM_SWI number, result, status
        cmp     r1, #0x11                   /* Z and C set */
        swi     \number
        str     r0, [r4, #\result]
        mrs     r0, CPSR
        str     r0, [r4, #\status]
        bne     9f
        bcc     9f
        cmp     r1, #0x11
        cmpeq   r2, #0x22
        cmpeq   r3, #0x33
        cmpeq   r5, #0x55
        cmpeq   r6, #0x66
        cmpeq   r7, #0x77
        cmpeq   r8, #0x88
        cmpeq   r9, #0x99
        cmpeq   r10, #0xAA
        cmpeq   r12, #0xCC
        addeq   r0, sp, #0
        cmpeq   r0, r11
        beq     8f
9:      ldr     r0, [r4, #48]
        add     r0, r0, #1
        str     r0, [r4, #48]
8:
        .endm

/* void probe_arm_swis(uint32_t out[13]) */
        .align  2
        .global probe_arm_swis
        .type   probe_arm_swis, %function
probe_arm_swis:
        push    {r4-r11, lr}
        mov     r4, r0
        mov     r1, #0
        str     r1, [r4, #48]
        mov     r1, #0x11
        mov     r2, #0x22
        mov     r3, #0x33
        mov     r5, #0x55
        mov     r6, #0x66
        mov     r7, #0x77
        mov     r8, #0x88
        mov     r9, #0x99
        mov     r10, #0xAA
        mov     r11, sp
        mov     r12, #0xCC
        ARM_SWI 0, 0, 4
        ARM_SWI 1, 8, 12
        ARM_SWI 0, 16, 20
        ldr     r0, [r4, #16]
        ARM_SWI 5, 44, 24                   /* no result: word 44 is overwritten below */
        ldr     r0, [r4, #0]
        ARM_SWI 5, 44, 28
        ARM_SWI 7, 32, 36                   /* services the system never issues */
        ARM_SWI 0x123456, 40, 44
        pop     {r4-r11, lr}
        bx      lr
        .size   probe_arm_swis, . - probe_arm_swis

        .thumb
        .macro  THUMB_SWI number, result, status
        cmp     r1, #0x11                   /* Z and C set */
        swi     \number
        str     r0, [r4, #\result]
        bne     9f
        bcc     9f
        bl      probe_cpsr
        str     r0, [r4, #\status]
        cmp     r1, #0x11
        bne     9f
        cmp     r2, #0x22
        bne     9f
        cmp     r3, #0x33
        bne     9f
        cmp     r5, #0x55
        bne     9f
        cmp     r6, #0x66
        bne     9f
        cmp     r7, #0x77
        bne     9f
        mov     r0, r8
        cmp     r0, #0x88
        bne     9f
        mov     r0, r9
        cmp     r0, #0x99
        bne     9f
        mov     r0, r10
        cmp     r0, #0xAA
        bne     9f
        mov     r0, r12
        cmp     r0, #0xCC
        bne     9f
        mov     r0, sp
        cmp     r0, r11
        beq     8f
9:      ldr     r0, [r4, #48]
        adds    r0, #1
        str     r0, [r4, #48]
8:
        .endm

/* void probe_thumb_swis(uint32_t out[13]) */
        .align  2
        .global probe_thumb_swis
        .thumb_func
        .type   probe_thumb_swis, %function
probe_thumb_swis:
        push    {r4-r7, lr}
        mov     r1, r8
        mov     r2, r9
        mov     r3, r10
        push    {r1-r3}
        mov     r1, r11
        push    {r1}
        movs    r4, r0
        movs    r1, #0
        str     r1, [r4, #48]
        movs    r0, #0x88
        mov     r8, r0
        movs    r0, #0x99
        mov     r9, r0
        movs    r0, #0xAA
        mov     r10, r0
        mov     r11, sp
        movs    r0, #0xCC
        mov     r12, r0
        movs    r1, #0x11
        movs    r2, #0x22
        movs    r3, #0x33
        movs    r5, #0x55
        movs    r6, #0x66
        movs    r7, #0x77
        THUMB_SWI 0, 0, 4
        THUMB_SWI 1, 8, 12
        THUMB_SWI 0, 16, 20
        ldr     r0, [r4, #16]
        THUMB_SWI 5, 44, 24
        ldr     r0, [r4, #0]
        THUMB_SWI 5, 44, 28
        THUMB_SWI 7, 32, 36
        THUMB_SWI 255, 40, 44
        pop     {r1}
        mov     r11, r1
        pop     {r1-r3}
        mov     r8, r1
        mov     r9, r2
        mov     r10, r3
        pop     {r4-r7}
        pop     {r1}
        bx      r1
        .size   probe_thumb_swis, . - probe_thumb_swis

/* ---- Busy loops that check their registers ------------------------------------------------
 * uint32_t probe_*_torture(const volatile uint32_t* ticks, uint32_t until): until *ticks reaches
 * `until`, checks that r3-r12 and lr hold 0x33 .. 0xCC and 0xEE. Returns 0, or the number of
 * the first register found changed (14 for lr). */

        .arm
        .align  2
        .global probe_arm_torture
        .type   probe_arm_torture, %function
probe_arm_torture:
        push    {r4-r11, lr}
        mov     r2, r1
        mov     r3, #0x33
        mov     r4, #0x44
        mov     r5, #0x55
        mov     r6, #0x66
        mov     r7, #0x77
        mov     r8, #0x88
        mov     r9, #0x99
        mov     r10, #0xAA
        mov     r11, #0xBB
        mov     r12, #0xCC
        mov     lr, #0xEE
1:      mov     r1, #3
        cmp     r3, #0x33
        bne     9f
        mov     r1, #4
        cmp     r4, #0x44
        bne     9f
        mov     r1, #5
        cmp     r5, #0x55
        bne     9f
        mov     r1, #6
        cmp     r6, #0x66
        bne     9f
        mov     r1, #7
        cmp     r7, #0x77
        bne     9f
        mov     r1, #8
        cmp     r8, #0x88
        bne     9f
        mov     r1, #9
        cmp     r9, #0x99
        bne     9f
        mov     r1, #10
        cmp     r10, #0xAA
        bne     9f
        mov     r1, #11
        cmp     r11, #0xBB
        bne     9f
        mov     r1, #12
        cmp     r12, #0xCC
        bne     9f
        mov     r1, #14
        cmp     lr, #0xEE
        bne     9f
        ldr     r1, [r0]
        cmp     r1, r2
        blo     1b
        mov     r1, #0
9:      mov     r0, r1
        pop     {r4-r11, lr}
        bx      lr
        .size   probe_arm_torture, . - probe_arm_torture

        .thumb
        .align  2
        .global probe_thumb_torture
        .thumb_func
        .type   probe_thumb_torture, %function
probe_thumb_torture:
        push    {r4-r7, lr}
        mov     r2, r8
        mov     r3, r9
        mov     r4, r10
        mov     r5, r11
        push    {r2-r5}
        movs    r2, r1
        movs    r3, #0x88
        mov     r8, r3
        movs    r3, #0x99
        mov     r9, r3
        movs    r3, #0xAA
        mov     r10, r3
        movs    r3, #0xBB
        mov     r11, r3
        movs    r3, #0xCC
        mov     r12, r3
        movs    r3, #0xEE
        mov     lr, r3
        movs    r3, #0x33
        movs    r4, #0x44
        movs    r5, #0x55
        movs    r6, #0x66
        movs    r7, #0x77
1:      movs    r1, #3
        cmp     r3, #0x33
        bne     9f
        movs    r1, #4
        cmp     r4, #0x44
        bne     9f
        movs    r1, #5
        cmp     r5, #0x55
        bne     9f
        movs    r1, #6
        cmp     r6, #0x66
        bne     9f
        movs    r1, #7
        cmp     r7, #0x77
        bne     9f
        mov     r1, r8
        cmp     r1, #0x88
        bne     18f
        mov     r1, r9
        cmp     r1, #0x99
        bne     19f
        mov     r1, r10
        cmp     r1, #0xAA
        bne     110f
        mov     r1, r11
        cmp     r1, #0xBB
        bne     111f
        mov     r1, r12
        cmp     r1, #0xCC
        bne     112f
        mov     r1, lr
        cmp     r1, #0xEE
        bne     14f
        ldr     r1, [r0]
        cmp     r1, r2
        blo     1b
        movs    r1, #0
        b       9f
18:     movs    r1, #8                      /* numbers of the high registers found changed */
        b       9f
19:     movs    r1, #9
        b       9f
110:    movs    r1, #10
        b       9f
111:    movs    r1, #11
        b       9f
112:    movs    r1, #12
        b       9f
14:     movs    r1, #14
9:      movs    r0, r1
        pop     {r2-r5}
        mov     r8, r2
        mov     r9, r3
        mov     r10, r4
        mov     r11, r5
        pop     {r4-r7}
        pop     {r1}
        bx      r1
        .size   probe_thumb_torture, . - probe_thumb_torture

/* ---- A timer handler that leaves every register a called function may change changed ------
 * Counts the tick through the time base's handler, then puts garbage into r0-r3 and r12; lr
 * changes with the call. The IRQ entry must hide all of it from the interrupted code. */

        .arm
        .align  2
        .global probe_clobber_tick
        .type   probe_clobber_tick, %function
probe_clobber_tick:
        push    {lr}
        ldr     r12, =probe_count_tick
        mov     lr, pc
        bx      r12
        ldr     r0, =0xBAD0BAD0
        mov     r1, r0
        mov     r2, r0
        mov     r3, r0
        mov     r12, r0
        pop     {lr}
        bx      lr
        .ltorg
        .size   probe_clobber_tick, . - probe_clobber_tick
