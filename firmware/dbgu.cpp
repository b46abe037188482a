// The console on the debug serial unit.
#include "dbgu.h"

#include <stdio.h>

#include "lib_AT91SAM7X256.h"
#include "tovi_config.h"

#define DBGU_MASTER_CLOCK 47923200u // nominal master clock the divisor is computed for
#define DBGU_MODE 0x8C0u            // normal channel, no parity, 8 bits
#define DBGU_LINE_MAX 10            // characters of one input line

// Sets the console port up: pins, port configuration, then receiver and transmitter on.
void AT91F_DBGU_Init(void)
{
    AT91F_DBGU_CfgPIO();
    AT91F_US_Configure(AT91C_BASE_DBGU, DBGU_MASTER_CLOCK, DBGU_MODE, TOVI_CONSOLE_BAUD, 0);
    AT91C_BASE_DBGU->DBGU_CR = AT91C_US_RXEN | AT91C_US_TXEN;
}

// Sends one character raw, once the transmitter can take it.
int AT91F_DBGU_putc(int c)
{
    while (!AT91F_US_TxReady(AT91C_BASE_DBGU))
        ;
    AT91F_US_PutChar(AT91C_BASE_DBGU, c & 0xFF);
    return 0;
}

// Sends a zero-terminated string raw: no line-end translation, no buffering.
void AT91F_DBGU_Printk(char* buffer)
{
    while (*buffer != '\0')
        AT91F_DBGU_putc(*buffer++);
}

// Reads one line with echo (up to a carriage return, or ten characters) and converts it with
// `type` into `val`; `val` keeps its value when the line holds no match. Result: 0, or -1 when
// characters of the line were lost (a character came while the one before was unread, or came
// garbled): the line is not converted, and the port's error flags are cleared.
int AT91F_DBGU_scanf(char* type, unsigned int* val)
{
    // One more than the longest line, for the terminating zero the conversion needs.
    char buff[DBGU_LINE_MAX + 1];
    int nb_read = 0;
    char read = 0;
    unsigned int errors = 0;

    while (read != '\r' && nb_read != DBGU_LINE_MAX) {
        while (!AT91F_US_RxReady(AT91C_BASE_DBGU))
            ;
        read = (char)AT91F_US_GetChar(AT91C_BASE_DBGU);
        // The flags stay set until cleared: once seen, something before this character was lost.
        errors |= AT91C_BASE_DBGU->DBGU_CSR & (AT91C_US_OVRE | AT91C_US_FRAME);
        buff[nb_read] = read;
        while (!AT91F_US_TxReady(AT91C_BASE_DBGU))
            ;
        if (read == '\b') {
            // Only the terminal's cursor moves back; nothing to rub out on an empty line.
            if (nb_read != 0) {
                nb_read--;
                AT91F_US_PutChar(AT91C_BASE_DBGU, read);
            }
        } else {
            AT91F_US_PutChar(AT91C_BASE_DBGU, read);
            nb_read++;
        }
    }
    if (errors != 0) {
        AT91C_BASE_DBGU->DBGU_CR = AT91C_US_RSTSTA;
        return -1;
    }
    buff[nb_read] = '\0';
    sscanf(buff, type, val);
    return 0;
}
