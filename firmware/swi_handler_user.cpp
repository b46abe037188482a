// Software-interrupt services on behalf of the interrupted code: its status word is the saved
// status register of the exception, which the return from the exception reinstates.
#include "swi_handler_user.h"

#ifdef TOVI_HOST
#include "cpu.h"
#endif

#define PSR_I_BIT 0x80u // IRQ mask; the state word of the services is this bit alone

// Status word of the code that issued the software interrupt.
static euint32 caller_status(void)
{
#ifdef TOVI_HOST
    return chip::cpuSpsr();
#else
    euint32 psr;
    __asm__ volatile("mrs %0, spsr" : "=r"(psr));
    return psr;
#endif
}

// Replaces the status word that the return from the software interrupt reinstates.
static void set_caller_status(euint32 psr)
{
#ifdef TOVI_HOST
    chip::cpuSetSpsr(psr);
#else
    __asm__ volatile("msr spsr_c, %0" : : "r"(psr) : "memory");
#endif
}

// Runs service swi_num with the interrupted call's first argument in reg0; the result is
// the interrupted code's IRQ mask before the service (services 0 and 1).
extern "C" euint32 SWI_Handler_User(euint32 reg0, euint32 reg1, euint32 reg2, euint32 swi_num)
{
    (void)reg1;
    (void)reg2;
    const euint32 psr = caller_status();
    switch (swi_num) {
    case SWI_INT_DISABLE:
        set_caller_status(psr | PSR_I_BIT);
        return psr & PSR_I_BIT;
    case SWI_INT_ENABLE:
        set_caller_status(psr & ~PSR_I_BIT);
        return psr & PSR_I_BIT;
    case SWI_INT_RESTORE:
        set_caller_status((psr & ~PSR_I_BIT) | (reg0 & PSR_I_BIT));
        return 0;
    default:
        return 0; // not issued by this system: changes nothing
    }
}

#ifndef TOVI_HOST
// Software-interrupt entry (reached from the vector table). The caller runs in Supervisor
// mode, on this same stack; its link register is lost to the exception, which the issuing
// code declares. The service number is the immediate of the issuing instruction: 24 bits of
// an ARM swi, 8 bits of a Thumb one. Results return in r0; r1-r3 and r12 are kept.
__asm__(".text\n"
        ".arm\n"
        ".align 2\n"
        ".global SWI_Handler\n"
        ".type SWI_Handler, %function\n"
        "SWI_Handler:\n"
        "    stmfd   sp!, {r1-r3, r12, lr}\n"
        "    mrs     r12, spsr\n"
        "    tst     r12, #0x20\n" // T bit: issued from Thumb code
        "    ldrneh  r3, [lr, #-2]\n"
        "    bicne   r3, r3, #0xFF00\n"
        "    ldreq   r3, [lr, #-4]\n"
        "    biceq   r3, r3, #0xFF000000\n"
        "    ldr     r12, =SWI_Handler_User\n"
        "    mov     lr, pc\n"
        "    bx      r12\n"                    // the dispatcher may be Thumb code
        "    ldmfd   sp!, {r1-r3, r12, pc}^\n" // return; the CPSR is reinstated from the SPSR
        ".ltorg\n"
        ".size SWI_Handler, . - SWI_Handler\n");
#endif
