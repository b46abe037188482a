// What the start-up probe image records for the tests that run it on the simulated board: one
// word per fact in `probe_results`, at these indices.
#pragma once

enum ProbeResult {
    // At the entry of main, before anything wrote RAM.
    PROBE_BSS_NONZERO_WORDS, // words of the zero-initialised data that are not 0
    PROBE_DATA_MISMATCHES,   // words of the initialised data that differ from their flash image
    PROBE_NAMED_DATA_OK,     // 1 when the named initialised variables hold their values
    PROBE_BOOTS_MARK,        // a zero-initialised word the restart command sets before it jumps

    // Services issued by calls from ARM code (a), from Thumb code (t): results and CPSR after
    // IntDisable, IntEnable, IntDisable, IntRestore(third result), IntRestore(first result),
    // then the number of callee-saved registers found changed.
    PROBE_CALL_ARM,
    PROBE_CALL_THUMB = PROBE_CALL_ARM + 9,
    // Software interrupts issued directly from ARM code and from Thumb code: result and CPSR
    // after swi 0, 1, 0, 5 (third result), 5 (first result), an unknown service, then the
    // number of checks of r1-r12, sp and the flags that failed.
    PROBE_SWI_ARM = PROBE_CALL_THUMB + 9,
    PROBE_SWI_THUMB = PROBE_SWI_ARM + 13,

    // Register checks in busy loops interrupted by timer ticks: 0, or the first register found
    // changed; in main (ARM, Thumb) and in a lower-priority handler that ticks preempt.
    PROBE_TORTURE_MAIN_ARM = PROBE_SWI_THUMB + 13,
    PROBE_TORTURE_MAIN_THUMB,
    PROBE_TORTURE_HANDLER_ARM,
    PROBE_TORTURE_HANDLER_THUMB,
    PROBE_HANDLER_TICK_FIRST, // systime_value when the handler began
    PROBE_HANDLER_TICK_LAST,  // and when it ended
    PROBE_HANDLER_RUNS,       // times the handler ran

    // The heap's break against the real end of the data and the stack: _sbrk_r of 16, of 16
    // again, of everything up to a local variable of the caller (refused), its errno, of all but
    // 1 KiB of that, of 0; and the local variable's address.
    PROBE_SBRK_FIRST,
    PROBE_SBRK_SECOND,
    PROBE_SBRK_INTO_STACK,
    PROBE_SBRK_ERRNO,
    PROBE_SBRK_NEAR_STACK,
    PROBE_SBRK_AFTER,
    PROBE_SBRK_LOCAL,

    PROBE_RESULT_WORDS
};

#define PROBE_CALL_STEPS 9 // results and CPSR of five calls minus one, then the register count
#define PROBE_SWI_STEPS 13
