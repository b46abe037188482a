// The console on the debug serial unit: TOVI_CONSOLE_BAUD (tovi_config.h), 8N1, polled.
#pragma once

void AT91F_DBGU_Init(void);
int AT91F_DBGU_putc(int c);
void AT91F_DBGU_Printk(char* buffer);
// Reads a line with echo and converts it; -1 (nothing converted) when characters of it were lost.
int AT91F_DBGU_scanf(char* type, unsigned int* val);
