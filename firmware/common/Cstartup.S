/* Start-up and exception entries of the AT91SAM7X256 (ARM7TDMI), in ARM state.
 *
 * The reset entry runs from flash at 0x100000. It remaps RAM to address 0 (once), sets the
 * clocks up through LowLevelInit, gives the FIQ, IRQ and Supervisor modes their registers and
 * stacks, copies the initialised data (the RAM vector table and the entries below come first
 * in it), clears the zero-initialised data, calls the constructors and then main.
 *
 * Handlers called from here may be Thumb code: every call is an interworking `bx` with the
 * return address set by hand (the core has no `blx`). */

        .equ    ARM_MODE_FIQ, 0x11
        .equ    ARM_MODE_IRQ, 0x12
        .equ    ARM_MODE_SVC, 0x13
        .equ    I_BIT, 0x80                 /* IRQ masked */
        .equ    F_BIT, 0x40                 /* FIQ masked */

        .equ    IRQ_STACK_SIZE, 0x60        /* three words an interrupt level, eight levels */

        .equ    RAM_START, 0x00200000
        .equ    AT91C_BASE_AIC, 0xFFFFF000
        .equ    AIC_IVR, 0x100
        .equ    AIC_FVR, 0x104
        .equ    AIC_EOICR, 0x130
        .equ    AT91C_BASE_MC, 0xFFFFFF00
        .equ    MC_RCR, 0x00                /* writing 1 toggles the mapping of address 0 */

        .syntax unified
        .arm

/* ---- Reset entry in flash ---------------------------------------------------------------- */

        .section .reset, "ax"
        .global _startup
        .type   _startup, %function
_startup:
        ldr     pc, =InitReset              /* on to the flash's own addresses */
        nop                                 /* undefined instruction: never taken from flash */
        nop                                 /* software interrupt */
        nop                                 /* prefetch abort */
        nop                                 /* data abort */
        nop                                 /* reserved */
        nop                                 /* IRQ */
        nop                                 /* FIQ */
        .ltorg
        .size   _startup, . - _startup

        .text
        .global InitReset
        .type   InitReset, %function
InitReset:
        /* A restart by a jump to address 0 may come from any mode with interrupts on: from
         * here on nothing may interrupt the start-up. */
        msr     CPSR_c, #ARM_MODE_SVC | I_BIT | F_BIT

        /* Remap test: when the complement written to RAM's first word does not show at
         * address 0, address 0 is still flash and the remap command is given. Given twice it
         * would switch flash back in. */
        ldr     r0, =RAM_START
        mov     r1, #0
        ldr     r2, [r0]                    /* kept word of RAM */
        ldr     r3, [r1]                    /* address 0, first read */
        mvn     r4, r3
        str     r4, [r0]
        ldr     r4, [r1]                    /* address 0, second read */
        str     r2, [r0]                    /* RAM's word back */
        cmp     r3, r4
        ldreq   r0, =AT91C_BASE_MC
        moveq   r1, #1
        streq   r1, [r0, #MC_RCR]

        /* A stack for LowLevelInit: it uses nothing of RAM but its stack. */
        ldr     sp, =Top_Stack
        ldr     r0, =LowLevelInit
        mov     lr, pc
        bx      r0

        /* FIQ mode keeps the AIC's base in its banked r8 for its entry. */
        msr     CPSR_c, #ARM_MODE_FIQ | I_BIT | F_BIT
        ldr     r8, =AT91C_BASE_AIC

        /* IRQ stack: the top IRQ_STACK_SIZE bytes. */
        msr     CPSR_c, #ARM_MODE_IRQ | I_BIT | F_BIT
        ldr     sp, =Top_Stack

        /* Supervisor stack below it; the core stays in this mode from now on. */
        msr     CPSR_c, #ARM_MODE_SVC | I_BIT | F_BIT
        ldr     sp, =Top_Stack - IRQ_STACK_SIZE

        /* Initialised data, the RAM vector table among it. */
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =_edata
1:      cmp     r2, r3
        ldrlo   r0, [r1], #4
        strlo   r0, [r2], #4
        blo     1b

        /* Zero-initialised data. */
        mov     r0, #0
        ldr     r1, =_bss_start
        ldr     r2, =_bss_end
2:      cmp     r1, r2
        strlo   r0, [r1], #4
        blo     2b

        /* Constructors, in table order. */
        ldr     r4, =__ctors_start__
        ldr     r5, =__ctors_end__
3:      cmp     r4, r5
        beq     4f
        ldr     r0, [r4], #4
        mov     lr, pc
        bx      r0
        b       3b

        /* main, returning (it never does) into exit. */
4:      ldr     lr, =exit
        ldr     r0, =main
        bx      r0
        .ltorg
        .size   InitReset, . - InitReset

/* The processor stops here if main returns, and where the C library would end the program
 * (abort, _exit): there is nothing to return to. */
        .global exit
        .global _exit
        .global abort
        .type   exit, %function
        .type   _exit, %function
        .type   abort, %function
exit:
_exit:
abort:
        b       exit
        .size   exit, . - exit
        .size   _exit, . - _exit
        .size   abort, . - abort

/* ---- Vector table and exception entries, copied to the start of RAM ---------------------- */

        .section .vectram, "awx"
        .global VectorTable
VectorTable:
        ldr     pc, Reset_Addr
        ldr     pc, Undef_Addr
        ldr     pc, SWI_Addr
        ldr     pc, PAbt_Addr
        ldr     pc, DAbt_Addr
        nop                                 /* reserved vector */
        ldr     pc, IRQ_Addr

/* FIQ entry, at the FIQ vector itself (0x1C). FIQ mode has r8-r14 of its own: r8 holds the
 * AIC's base since start-up, r9 keeps r0. The handler runs in Supervisor mode with both
 * interrupts masked. */
        .global FIQ_Handler_Entry
        .type   FIQ_Handler_Entry, %function
FIQ_Handler_Entry:
        mov     r9, r0
        ldr     r0, [r8, #AIC_FVR]
        msr     CPSR_c, #ARM_MODE_SVC | I_BIT | F_BIT
        stmfd   sp!, {r1-r3, r12, lr}
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r1-r3, r12, lr}
        msr     CPSR_c, #ARM_MODE_FIQ | I_BIT | F_BIT
        mov     r0, r9
        subs    pc, lr, #4                  /* back to the interrupted instruction, its CPSR */
        .size   FIQ_Handler_Entry, . - FIQ_Handler_Entry

Reset_Addr:     .word   InitReset
Undef_Addr:     .word   Undef_Handler
SWI_Addr:       .word   SWI_Handler
PAbt_Addr:      .word   PAbt_Handler
DAbt_Addr:      .word   DAbt_Handler
IRQ_Addr:       .word   IRQ_Handler_Entry

/* IRQ entry. The IRQ stack holds three words a level: the return address, the interrupted
 * code's status and r0. The handler runs in Supervisor mode with interrupts unmasked, so an
 * interrupt of higher priority in the AIC can preempt it; the Supervisor stack keeps the
 * registers a called function may change, and the interrupted code's lr_svc. */
        .global IRQ_Handler_Entry
        .type   IRQ_Handler_Entry, %function
IRQ_Handler_Entry:
        sub     lr, lr, #4
        stmfd   sp!, {lr}
        mrs     lr, SPSR
        stmfd   sp!, {lr}
        stmfd   sp!, {r0}

        ldr     lr, =AT91C_BASE_AIC
        ldr     r0, [lr, #AIC_IVR]          /* the handler; the AIC marks the source in service */
        str     lr, [lr, #AIC_IVR]          /* written back for the AIC's protect mode */

        msr     CPSR_c, #ARM_MODE_SVC
        stmfd   sp!, {r1-r3, r12, lr}
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r1-r3, r12, lr}

        msr     CPSR_c, #ARM_MODE_IRQ | I_BIT
        ldr     lr, =AT91C_BASE_AIC
        str     lr, [lr, #AIC_EOICR]        /* end of interrupt: this priority level again */

        ldmfd   sp!, {r0}
        ldmfd   sp!, {lr}
        msr     SPSR_cxsf, lr
        ldmfd   sp!, {pc}^                  /* back to the interrupted instruction, its CPSR */
        .ltorg
        .size   IRQ_Handler_Entry, . - IRQ_Handler_Entry

/* Default handlers: the system stops in these loops; only a reset leaves them. */
        .global AT91F_Default_FIQ_handler
        .type   AT91F_Default_FIQ_handler, %function
AT91F_Default_FIQ_handler:
        b       AT91F_Default_FIQ_handler
        .size   AT91F_Default_FIQ_handler, . - AT91F_Default_FIQ_handler

        .global AT91F_Default_IRQ_handler
        .type   AT91F_Default_IRQ_handler, %function
AT91F_Default_IRQ_handler:
        b       AT91F_Default_IRQ_handler
        .size   AT91F_Default_IRQ_handler, . - AT91F_Default_IRQ_handler

        .global AT91F_Spurious_handler
        .type   AT91F_Spurious_handler, %function
AT91F_Spurious_handler:
        b       AT91F_Spurious_handler
        .size   AT91F_Spurious_handler, . - AT91F_Spurious_handler

        .global Undef_Handler
        .type   Undef_Handler, %function
Undef_Handler:
        b       Undef_Handler
        .size   Undef_Handler, . - Undef_Handler

        .global PAbt_Handler
        .type   PAbt_Handler, %function
PAbt_Handler:
        b       PAbt_Handler
        .size   PAbt_Handler, . - PAbt_Handler

        .global DAbt_Handler
        .type   DAbt_Handler, %function
DAbt_Handler:
        b       DAbt_Handler
        .size   DAbt_Handler, . - DAbt_Handler
