// Start-up probe: a second image on the same start-up, for the tests on the simulated board. At
// the entry of main it records what the start-up left in RAM; then it answers one-letter
// commands from the console, recording into probe_results and ending each answer with a line:
//   s  interrupt control from ARM and Thumb callers, by calls and by software interrupts
//   n  register-checking loops under timer ticks, in main and in a handler the ticks preempt
//   r  restart by a jump to address 0, with the timer running
//   h  the heap's break from the end of the data up toward the stack
//   aNN  enable AIC source NN with no handler of its own and let it fire
#include <reent.h>
#include <stdint.h>

#include "AT91SAM7X256.h"
#include "dbgu.h"
#include "lib_AT91SAM7X256.h"
#include "probe_results.h"
#include "swi.h"
#include "systime.h"

extern "C" {
extern uint32_t _etext[], _data[], _edata[], _bss_start[], _bss_end[];
extern char end[];

uint32_t probe_cpsr(void);
void probe_arm_calls(uint32_t* out);
void probe_thumb_calls(uint32_t* out);
void probe_arm_swis(uint32_t* out);
void probe_thumb_swis(uint32_t* out);
uint32_t probe_arm_torture(const volatile euint32* ticks, uint32_t until);
uint32_t probe_thumb_torture(const volatile euint32* ticks, uint32_t until);
void probe_clobber_tick(void);

uint32_t probe_results[PROBE_RESULT_WORDS];
}

#define PROBE_SOURCE_SLOW 2u // the handler that ticks preempt: AIC source 2, priority 1
#define AIC_EDGE_PRIORITY_1 0x21u
#define TORTURE_TICKS 3

// Initialised data with known values: a name like the demo's, and words of every kind.
static char probe_name[13] = "logSAM_7.txt";
static uint32_t probe_words[4] = {0x01234567u, 0x89ABCDEFu, 0u, 0xFFFFFFFFu};
static volatile uint32_t probe_slow_done;

// Compares the zero-terminated strings a and b.
static bool same(const char* a, const char* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// What the start-up left: every zero-initialised word 0, every initialised word its flash image.
static void record_startup(void)
{
    uint32_t nonzero = 0, mismatches = 0;
    for (const uint32_t* p = _bss_start; p < _bss_end; p++)
        nonzero += *p != 0;
    const uint32_t* image = _etext;
    for (const uint32_t* p = _data; p < _edata; p++, image++)
        mismatches += *p != *image;
    probe_results[PROBE_BSS_NONZERO_WORDS] = nonzero;
    probe_results[PROBE_DATA_MISMATCHES] = mismatches;
    probe_results[PROBE_NAMED_DATA_OK] = same(probe_name, "logSAM_7.txt") && probe_words[0] == 0x01234567u &&
                                         probe_words[1] == 0x89ABCDEFu && probe_words[2] == 0 &&
                                         probe_words[3] == 0xFFFFFFFFu;
}

// Waits for one character from the console.
static char get_char(void)
{
    while (!AT91F_US_RxReady(AT91C_BASE_DBGU))
        ;
    return (char)AT91F_US_GetChar(AT91C_BASE_DBGU);
}

// The lower-priority handler: busy loops that timer ticks must preempt to end.
extern "C" void probe_slow_isr(void)
{
    probe_results[PROBE_HANDLER_RUNS]++;
    probe_results[PROBE_HANDLER_TICK_FIRST] = systime_value;
    probe_results[PROBE_TORTURE_HANDLER_ARM] =
        probe_arm_torture(&systime_value, systime_value + TORTURE_TICKS);
    probe_results[PROBE_TORTURE_HANDLER_THUMB] =
        probe_thumb_torture(&systime_value, systime_value + TORTURE_TICKS);
    probe_results[PROBE_HANDLER_TICK_LAST] = systime_value;
    probe_slow_done = 1;
}

// The tick, counted by the time base's own handler (called from probe_clobber_tick).
extern "C" void probe_count_tick(void)
{
    systime_isr();
}

// Starts the time base and unmasks IRQ.
static void start_ticks(void)
{
    systime_init();
    IntEnable();
}

// Ticks whose handler changes r0-r3, r12 and lr interrupt register-checking loops in main, and
// a lower-priority handler running such loops.
static void nesting(void)
{
    start_ticks();
    AT91C_BASE_AIC->AIC_SVR[1] = AT91F_AIC_HandlerAddress(probe_clobber_tick);
    probe_results[PROBE_TORTURE_MAIN_ARM] = probe_arm_torture(&systime_value, systime_value + TORTURE_TICKS);
    probe_results[PROBE_TORTURE_MAIN_THUMB] =
        probe_thumb_torture(&systime_value, systime_value + TORTURE_TICKS);
    AT91C_BASE_AIC->AIC_SMR[PROBE_SOURCE_SLOW] = AIC_EDGE_PRIORITY_1;
    AT91C_BASE_AIC->AIC_SVR[PROBE_SOURCE_SLOW] = AT91F_AIC_HandlerAddress(probe_slow_isr);
    AT91C_BASE_AIC->AIC_IECR = 1u << PROBE_SOURCE_SLOW;
    AT91C_BASE_AIC->AIC_ISCR = 1u << PROBE_SOURCE_SLOW; // fires it
    while (!probe_slow_done)
        ;
}

static void restart(void)
{
    start_ticks();
    const uint32_t first = systime_value;
    while (systime_value < first + 2) // ticks are being served when the jump comes
        ;
    probe_results[PROBE_BOOTS_MARK] = 1;
    probe_name[0] = 'X';
    probe_words[2] = 0x5A5A5A5Au;
    ((void (*)(void))0)();
}

// Moves the heap's break: from the end of the data, and up to the stack but not into it.
static void heap(void)
{
    struct _reent* r = _REENT;
    char local = 0;
    const uintptr_t stack = (uintptr_t)&local, heap_now = (uintptr_t)end + 32;
    probe_results[PROBE_SBRK_FIRST] = (uint32_t)_sbrk_r(r, 16);
    probe_results[PROBE_SBRK_SECOND] = (uint32_t)_sbrk_r(r, 16);
    r->_errno = 0;
    probe_results[PROBE_SBRK_INTO_STACK] = (uint32_t)_sbrk_r(r, (ptrdiff_t)(stack - heap_now));
    probe_results[PROBE_SBRK_ERRNO] = (uint32_t)r->_errno;
    probe_results[PROBE_SBRK_NEAR_STACK] = (uint32_t)_sbrk_r(r, (ptrdiff_t)(stack - 1024 - heap_now));
    probe_results[PROBE_SBRK_AFTER] = (uint32_t)_sbrk_r(r, 0);
    probe_results[PROBE_SBRK_LOCAL] = stack;
}

// Enables a source whose vector is still the default handler and makes it fire; the system must
// stop in that handler and never come back here.
static void fire_source(void)
{
    const char tens = get_char();
    const char ones = get_char();
    const unsigned source = (unsigned)(tens - '0') * 10u + (unsigned)(ones - '0');
    AT91C_BASE_AIC->AIC_SMR[source] = AIC_EDGE_PRIORITY_1;
    AT91C_BASE_AIC->AIC_IECR = 1u << source;
    AT91C_BASE_AIC->AIC_ISCR = 1u << source;
    IntEnable();
    volatile uint32_t idle = 0;
    for (;;)
        idle = idle + 1;
}

int main(void)
{
    record_startup();
    AT91F_DBGU_Init();
    AT91F_DBGU_Printk((char*)"probe ready\n");
    for (;;) {
        switch (get_char()) {
        case 's':
            probe_arm_calls(&probe_results[PROBE_CALL_ARM]);
            probe_thumb_calls(&probe_results[PROBE_CALL_THUMB]);
            probe_arm_swis(&probe_results[PROBE_SWI_ARM]);
            probe_thumb_swis(&probe_results[PROBE_SWI_THUMB]);
            AT91F_DBGU_Printk((char*)"s done\n");
            break;
        case 'n':
            nesting();
            AT91F_DBGU_Printk((char*)"n done\n");
            break;
        case 'r':
            restart();
            break;
        case 'h':
            heap();
            AT91F_DBGU_Printk((char*)"h done\n");
            break;
        case 'a':
            fire_source();
            break;
        default:
            AT91F_DBGU_Printk((char*)"?\n");
        }
    }
}
