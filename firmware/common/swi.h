// Interrupt control through software-interrupt services: the status register is changed by
// the service, on the caller's behalf.
#pragma once

#include "types.h"

euint32 IntEnable(void);
euint32 IntDisable(void);
void IntRestore(euint32 oldstate);
