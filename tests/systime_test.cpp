// The millisecond time base on the chip model: the interrupt-control services and the counter
// driven by the periodic timer through the AIC, against real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chip.h"
#include "cpu.h"
#include "swi.h"
#include "systime.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double kTickMs = 47920.0 / 47923.2; // (2994 + 1) * 16 master-clock cycles

// Whole timer periods in a stretch of real time, rounded up.
long periodsIn(Clock::duration d)
{
    return static_cast<long>(std::chrono::duration<double, std::milli>(d).count() / kTickMs) + 1;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class TimeBase : public testing::Test
{
  protected:
    void SetUp() override
    {
        chip::powerOn(); // the core comes out of reset with IRQ masked
        systime_value = 0;
        systime_init();
    }
};

TEST_F(TimeBase, RestoringWhatDisableReturnedLeavesTheMaskAsItWas)
{
    for (bool startMasked : {true, false}) {
        SCOPED_TRACE(startMasked ? "masked" : "unmasked");
        if (startMasked)
            IntDisable();
        else
            IntEnable();
        ASSERT_EQ(chip::cpuIrqMasked(), startMasked);

        const euint32 state = IntDisable();
        EXPECT_TRUE(chip::cpuIrqMasked());
        IntRestore(state);
        EXPECT_EQ(chip::cpuIrqMasked(), startMasked);

        IntRestore(IntEnable());
        EXPECT_EQ(chip::cpuIrqMasked(), startMasked);
    }
}

TEST_F(TimeBase, NothingCountsBeforeInterruptsAreUnmasked)
{
    sleepMs(10);
    EXPECT_EQ(systime_get(), 0u);
    EXPECT_TRUE(chip::cpuIrqMasked());
    IntEnable();
    // The request latched while masked is taken at once.
    EXPECT_GE(systime_get(), 1u);
}

TEST_F(TimeBase, TwoReadsWhileMaskedAreEqual)
{
    IntEnable();
    sleepMs(5);
    const euint32 state = IntDisable();
    const euint32 first = systime_get();
    sleepMs(20);
    EXPECT_EQ(systime_get(), first);
    EXPECT_TRUE(chip::cpuIrqMasked()); // systime_get leaves the mask as it found it
    IntRestore(state);
}

TEST_F(TimeBase, CountsRealMillisecondsWhileUnmasked)
{
    IntEnable();
    const auto outerStart = Clock::now();
    const euint32 v0 = systime_get();
    const auto innerStart = Clock::now();
    sleepMs(300);
    const auto innerEnd = Clock::now();
    const euint32 v1 = systime_get();
    const auto outerEnd = Clock::now();
    EXPECT_FALSE(chip::cpuIrqMasked());

    const long counted = static_cast<long>(v1 - v0);
    EXPECT_GE(counted, periodsIn(innerEnd - innerStart) - 2);
    EXPECT_LE(counted, periodsIn(outerEnd - outerStart));
}

TEST_F(TimeBase, AMaskedStretchCountsOnce)
{
    IntEnable();
    const auto t0 = Clock::now();
    const euint32 v0 = systime_get();
    const euint32 state = IntDisable();
    const auto t1 = Clock::now();
    sleepMs(40);
    const auto t2 = Clock::now();
    IntRestore(state);
    const euint32 v1 = systime_get();
    const auto t3 = Clock::now();

    // Ticks before the mask, one for the whole masked stretch, ticks after it.
    const long counted = static_cast<long>(v1 - v0);
    EXPECT_GE(counted, 1);
    EXPECT_LE(counted, periodsIn(t1 - t0) + 1 + periodsIn(t3 - t2));
}

TEST_F(TimeBase, DifferencesStayRightAcrossTheWrap)
{
    systime_value = 0xFFFFFFF0u;
    IntEnable();
    const auto outerStart = Clock::now();
    const euint32 start = systime_get();
    const auto innerStart = Clock::now();
    sleepMs(60);
    const auto innerEnd = Clock::now();
    const euint32 now = systime_get();
    const auto outerEnd = Clock::now();

    EXPECT_LT(now, start); // wrapped through zero
    const long elapsed = static_cast<long>(static_cast<euint32>(now - start));
    EXPECT_GE(elapsed, periodsIn(innerEnd - innerStart) - 2);
    EXPECT_LE(elapsed, periodsIn(outerEnd - outerStart));
}

} // namespace
