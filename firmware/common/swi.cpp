// Interrupt control: each operation issues its software-interrupt service.
#include "swi.h"

#include "swi_handler_user.h"

#ifdef TOVI_HOST
#include "cpu.h"

// Stands for the swi instruction: the core's exception entry, the dispatcher, the return.
static euint32 swi_issue(euint32 service, euint32 arg)
{
    chip::cpuSwiEnter();
    euint32 result = SWI_Handler_User(arg, 0, 0, service);
    chip::cpuSwiReturn();
    return result;
}
#endif

// Unmasks IRQ; returns the previous state.
euint32 IntEnable(void)
{
#ifdef TOVI_HOST
    return swi_issue(SWI_INT_ENABLE, 0);
#else
    register euint32 result __asm__("r0");
    __asm__ volatile("swi %1" : "=r"(result) : "i"(SWI_INT_ENABLE) : "lr", "memory", "cc");
    return result;
#endif
}

// Masks IRQ; returns the previous state.
euint32 IntDisable(void)
{
#ifdef TOVI_HOST
    return swi_issue(SWI_INT_DISABLE, 0);
#else
    register euint32 result __asm__("r0");
    __asm__ volatile("swi %1" : "=r"(result) : "i"(SWI_INT_DISABLE) : "lr", "memory", "cc");
    return result;
#endif
}

// Sets the IRQ mask back to a state returned by IntDisable or IntEnable.
void IntRestore(euint32 oldstate)
{
#ifdef TOVI_HOST
    swi_issue(SWI_INT_RESTORE, oldstate);
#else
    register euint32 state __asm__("r0") = oldstate;
    __asm__ volatile("swi %1" : "+r"(state) : "i"(SWI_INT_RESTORE) : "lr", "memory", "cc");
#endif
}
