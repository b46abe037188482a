// Dispatcher of the software-interrupt services: 0 masks IRQ, 1 unmasks it, 5 restores it.
#pragma once

#include "types.h"

#define SWI_INT_DISABLE 0
#define SWI_INT_ENABLE 1
#define SWI_INT_RESTORE 5

extern "C" euint32 SWI_Handler_User(euint32 reg0, euint32 reg1, euint32 reg2, euint32 swi_num);
