// The ARM7TDMI core as the firmware sees it on the host: the status register's interrupt masks,
// the software-interrupt entry and return, and the taking of the normal interrupt (IRQ).
//
// There is no second thread: interrupts are taken synchronously whenever the firmware touches a
// register of the models that keep time (DBGU, PIT, AIC, RSTC) or issues a software interrupt.
// Every timer period that ended while the IRQ was unmasked is served at its own moment of chip
// time, so a counter driven by the timer tracks real time even when the firmware spends
// milliseconds between two such accesses. While the IRQ is masked nothing is taken; what became
// pending meanwhile is taken once, as on the chip, when the mask is lifted.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace chip
{

inline constexpr std::uint32_t kCpsrIrqMask = 0x80; // I bit
inline constexpr std::uint32_t kCpsrFiqMask = 0x40; // F bit
inline constexpr std::uint32_t kModeSupervisor = 0x13;

// The core stopped for good: a vector that leads to no handler, or an interrupt that is never
// acknowledged. On the board this is an endless loop; on the host it ends the program's run.
class CpuHalted : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

std::uint32_t cpuCpsr(); // status register of the running code
std::uint32_t cpuSpsr(); // saved status register of the current exception
void cpuSetSpsr(std::uint32_t value);
bool cpuIrqMasked();

// Software interrupt: takes what is due, then SPSR = CPSR and the IRQ is masked.
void cpuSwiEnter();
// Return from the software interrupt: CPSR = SPSR, then takes what became deliverable.
void cpuSwiReturn();

// Takes every interrupt that is due by now. Called by the models on each register access.
void cpuPoll();

// Chip time in nanoseconds since power-on: real time, except while an interrupt is being
// served, when it is the moment that interrupt was raised. Under an external core, the time
// that core reports.
std::uint64_t chipTimeNs();

// A core outside this model that runs the firmware's machine code (the board simulator): it
// keeps chip time itself, from the instructions it executes, and takes interrupts itself, by
// asking the AIC (aicIrqAsserted) between instructions. While one is attached the models run
// on its time, and the peripherals that take time on the wire (a byte on SPI0, a character on
// the DBGU) hold their status bits until it has passed.
class ExternalCore
{
  public:
    virtual std::uint64_t nowNs() const = 0; // chip time since power-on

  protected:
    ~ExternalCore() = default;
};

// Attaches the core (nullptr: back to real time and the synchronous host delivery).
void cpuAttachExternal(const ExternalCore* core);
bool cpuExternal();

} // namespace chip
