@ A small program for the simulator's own tests: a start-up like the firmware's (remap test,
@ vectors in RAM, IRQ and Supervisor stacks), then one probe chosen by r7, which the test sets
@ before running. Every probe ends at the label `done` (a branch to itself) unless it means to
@ end elsewhere.
        .syntax unified
        .equ AIC, 0xFFFFF000
        .equ PITC, 0xFFFFFD30
        .equ WDTC, 0xFFFFFD40
        .equ MC, 0xFFFFFF00
        .equ PMC, 0xFFFFFC00
        .equ SPI0, 0xFFFE0000
        .equ TOP, 0x00204000

        .section .flashvec, "ax"
        .arm
        .global _start
_start: ldr     pc, =reset      @ on to the flash's own addresses
        .rept 7
        b       .
        .endr

        .text
        .arm
reset:  add     r8, r8, #1      @ number of passes through reset
        ldr     r0, =0x00200000 @ remap test: does address 0 show RAM?
        ldr     r1, [r0]
        mov     r2, #0
        ldr     r3, [r2]
        mvn     r4, r3
        str     r4, [r0]
        ldr     r5, [r2]
        str     r1, [r0]
        cmp     r3, r5
        bne     remapped
        ldr     r0, =MC
        mov     r1, #1
        str     r1, [r0]        @ MC_RCR: remap
remapped:
        ldr     r0, =_ramvec_load
        ldr     r1, =_ramvec_start
        ldr     r2, =_ramvec_end
1:      ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r1, r2
        blo     1b
        msr     cpsr_c, #0xD2   @ IRQ mode
        ldr     sp, =TOP
        msr     cpsr_c, #0xD3   @ Supervisor mode
        ldr     sp, =TOP - 96
        cmp     r7, #(probes_end - probes) / 4
        ldrlo   pc, [pc, r7, lsl #2]
        b       done
probes: .word   done, p_swi, p_irq, p_undef, p_dabt, p_thumb, p_spi, p_restart, p_watchdog, p_pmc
        .word   p_default_irq, p_fetch, p_flash_write, p_unmodelled, p_stack, p_thumb_top, p_abort_storm
probes_end:

        .global done
done:   b       done

@ 1: a software interrupt from ARM state; the handler leaves the SPSR in r0, the number in r1.
p_swi:  mov     lr, #0x55
        swi     0x123456
        mov     r9, lr
        b       done

@ 2: the timer through the AIC: ticks counted in r10 by the handler, forever.
p_irq:  ldr     r0, =PITC
        ldr     r1, =0x03000BB2
        str     r1, [r0]
        ldr     r0, =AIC
        mov     r1, #0x27
        str     r1, [r0, #4]    @ AIC_SMR[1]
        ldr     r1, =irq_tick
        str     r1, [r0, #0x84] @ AIC_SVR[1]
        mov     r1, #2
        str     r1, [r0, #0x120] @ AIC_IECR
        mov     r10, #0
        msr     cpsr_c, #0x53   @ IRQ unmasked
2:      add     r11, r11, #1
        b       2b

@ 3: an undefined instruction.
p_undef:
        .word   0xE7F000F0
        b       done

@ 4: a read of an address with nothing behind it.
        .global p_dabt_load
p_dabt: ldr     r0, =0x00900000
p_dabt_load:
        ldr     r1, [r0]
        b       done

@ 5: a software interrupt from Thumb state, then back to ARM.
p_thumb:
        adr     r0, 5f + 1
        bx      r0
        .thumb
        .align 1
5:      movs    r6, #0x66
        swi     0x42
        movs    r4, r0          @ the handler's result
        movs    r5, #0x77
        adr     r0, 6f
        bx      r0
        .arm
        .align 2
6:      b       done

@ 6: 100 bytes on SPI0 at divisor 254, then 100 at divisor 2; r9, r10: the PIT's value
@ register after each batch (the timer runs at MCK/16 with the longest period).
p_spi:  ldr     r0, =PMC
        mov     r1, #0x10
        str     r1, [r0, #0x10] @ PMC_PCER: SPI0 clock
        ldr     r0, =PITC
        ldr     r1, =0x010FFFFF
        str     r1, [r0]        @ timer on, longest period, no interrupt
        ldr     r0, =SPI0
        mov     r1, #0x81
        str     r1, [r0]        @ reset and enable
        mov     r1, #1
        str     r1, [r0]
        mov     r1, #0x11
        str     r1, [r0, #4]    @ master, no mode fault
        ldr     r1, =0xFE01
        str     r1, [r0, #0x30] @ divisor 254, clock polarity 1
        ldr     r4, =PITC
        ldr     r12, [r4, #0xC] @ PITC_PIIR before
        bl      send100
        ldr     r9, [r4, #0xC]
        ldr     r1, =0x0201
        str     r1, [r0, #0x30] @ divisor 2
        bl      send100
        ldr     r10, [r4, #0xC]
        b       done
send100:
        mov     r2, #100
7:      ldr     r3, [r0, #0x10]
        tst     r3, #2          @ TDRE
        beq     7b
        mov     r3, #0xFF
        str     r3, [r0, #0xC]
8:      ldr     r3, [r0, #0x10]
        tst     r3, #1          @ RDRF
        beq     8b
        ldr     r3, [r0, #8]
        subs    r2, r2, #1
        bne     7b
        bx      lr

@ 7: a restart by a jump to address 0, once.
p_restart:
        cmp     r8, #2
        bhs     done
        mov     pc, #0

@ 8: a short watchdog period, then a second mode write that tries to disable it.
p_watchdog:
        ldr     r0, =WDTC
        ldr     r1, =0x00002010
        str     r1, [r0, #4]    @ WDV 16: 62.5 ms, reset on underflow
        mov     r1, #0x8000
        str     r1, [r0, #4]    @ ignored: the register takes one write
9:      add     r11, r11, #1
        b       9b

@ 9: oscillator and PLL switched on, their status bits awaited.
p_pmc:  ldr     r0, =PMC
        ldr     r1, =0x601
        str     r1, [r0, #0x20] @ PMC_MOR
10:     ldr     r1, [r0, #0x68]
        tst     r1, #1
        beq     10b
        ldr     r1, =0x00480A0E
        str     r1, [r0, #0x2C] @ PMC_PLLR
11:     ldr     r1, [r0, #0x68]
        tst     r1, #4
        beq     11b
        mov     r1, #7
        str     r1, [r0, #0x30] @ PMC_MCKR
        b       done

@ 10: the timer's source enabled with the IRQ entry leading to the AIC's vector, which is a
@ default handler: an endless loop.
p_default_irq:
        ldr     r0, =AIC
        ldr     r1, =default_irq
        str     r1, [r0, #0x84] @ AIC_SVR[1]
        ldr     r1, =0x27
        str     r1, [r0, #4]
        ldr     r1, =irq_vectored
        ldr     r2, =irq_slot
        str     r1, [r2]        @ the IRQ vector goes through the AIC
        mov     r1, #2
        str     r1, [r0, #0x120]
        ldr     r0, =PITC
        ldr     r1, =0x03000BB2
        str     r1, [r0]
        msr     cpsr_c, #0x53
12:     add     r11, r11, #1
        b       12b

@ 11: a jump to an address with nothing behind it.
p_fetch:
        ldr     r0, =0x00800000
        bx      r0

@ 12: a write into the flash.
p_flash_write:
        ldr     r0, =0x00100100
        str     r0, [r0]
        b       done

@ 13: a register of a block the board has but no model stands for (PIOB).
p_unmodelled:
        ldr     r0, =0xFFFFF600
        ldr     r1, [r0]
        b       done

@ 14: 200 bytes of the Supervisor stack used, 12 of the IRQ stack's.
p_stack:
        sub     sp, sp, #200
        str     r0, [sp]
        add     sp, sp, #200
        msr     cpsr_c, #0xD2
        sub     sp, sp, #12
        str     r0, [sp]
        add     sp, sp, #12
        msr     cpsr_c, #0xD3
        b       done

@ 15: a jump to the last halfword of the address space in Thumb state (a word of ones as the
@ return address, as painted RAM holds).
p_thumb_top:
        mvn     r0, #0
        bx      r0

@ 16: the prefetch abort vector replaced by a jump to an address with nothing behind it, then
@ a jump there: every entry aborts again at once.
p_abort_storm:
        ldr     r0, =0xE3A0F502 @ mov pc, #0x00800000
        mov     r1, #0x0C
        str     r0, [r1]
        ldr     r0, =0x00800000
        bx      r0

        .ltorg

@ The vector table and handlers, run from RAM at address 0 after the remap.
        .section .ramvec, "ax"
        .arm
vectors:
        ldr     pc, reset_addr
        b       undef_loop
        b       swi_handler
        b       pabt_loop
        b       dabt_loop
        nop
        ldr     pc, irq_slot
        b       fiq_loop
reset_addr:
        .word   reset
        .global irq_slot
irq_slot:
        .word   irq_counting

        .global undef_loop, pabt_loop, dabt_loop, fiq_loop, default_irq
undef_loop:
        b       undef_loop
pabt_loop:
        b       pabt_loop
dabt_loop:
        b       dabt_loop
fiq_loop:
        b       fiq_loop
default_irq:
        b       default_irq

@ The SPSR in r0, the service number in r1 (from the ARM or the Thumb instruction).
swi_handler:
        mrs     r0, spsr
        tst     r0, #0x20
        ldrhne  r1, [lr, #-2]
        bicne   r1, r1, #0xFF00
        ldreq   r1, [lr, #-4]
        biceq   r1, r1, #0xFF000000
        movs    pc, lr

@ Counts a tick: acknowledges the timer, then the end of interrupt.
irq_counting:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, lr}
        ldr     r0, =AIC
        ldr     r1, [r0, #0x100] @ AIC_IVR
        ldr     r2, =PITC
        ldr     r2, [r2, #8]    @ PITC_PIVR: acknowledge
        add     r10, r10, #1
        str     r0, [r0, #0x130] @ AIC_EOICR
        ldmfd   sp!, {r0-r3, pc}^

@ Jumps to the handler the AIC names.
irq_vectored:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r0, =AIC
        ldr     r1, [r0, #0x100]
        mov     lr, pc
        bx      r1
        ldmfd   sp!, {r0-r3, r12, pc}^

irq_tick:
        .ltorg
