// Interrupt control through software-interrupt services: the status register is changed by
// the service, on the caller's behalf.
#pragma once

#include "types.h"

// C names: the start-up's assembly and ARM or Thumb callers of any language reach them.
extern "C" {
euint32 IntEnable(void);
euint32 IntDisable(void);
void IntRestore(euint32 oldstate);
}
