// Millisecond time base: the periodic interval timer through the AIC advances a counter.
#pragma once

#include "types.h"

extern volatile euint32 systime_value; // timer interrupts served since start-up

void systime_init(void);
void systime_isr(void);
euint32 systime_get(void);
