// An SD memory card in SPI mode over an image file, as a real card of one of four kinds behaves
// on the wire (version 1 and version 2 standard capacity, SDHC, SDXC), with counters and fault
// injection for tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"

namespace hostcard
{

// One block transfer as the card saw it.
struct CardOp {
    bool write;
    std::uint32_t sector;
    bool operator==(const CardOp&) const = default;
};

struct Counters {
    std::uint64_t commands = 0;                // command frames accepted
    std::array<std::uint64_t, 64> byCommand{}; // per command index
    std::uint64_t sectorReads = 0;             // CMD17 blocks sent
    std::uint64_t sectorWrites = 0;            // CMD24 blocks programmed (or lost to power loss)
    std::vector<std::uint32_t> readLog;        // sector numbers read, in order
    std::vector<std::uint32_t> writeLog;       // sector numbers written, in order
    std::vector<CardOp> opLog;                 // reads and writes together, in order
};

struct Faults {
    bool noCard = false;                               // nothing answers: MISO stays high
    int cmd1IdlePolls = 0;                             // CMD1 or ACMD41 answers 0x01 this many times,
                                                       // then 0x00
    std::optional<std::uint8_t> cmd0R1;                // answer to CMD0 instead of 0x01
    std::optional<std::uint8_t> cmd1R1;                // answer to CMD1 instead of the normal one
    std::optional<std::uint16_t> status;               // R2 of CMD13 instead of 0x0000
    std::optional<std::uint8_t> readR1;                // R1 of CMD17 instead of 0x00
    bool readErrorToken = false;                       // a data error token instead of 0xFE
    std::optional<std::uint32_t> readErrorSector;      // ... only for this sector
    std::optional<std::uint8_t> writeR1;               // R1 of CMD24 instead of 0x00
    bool rejectWrite = false;                          // data response "write error" (0x0D)
    std::optional<std::uint32_t> rejectWriteSector;    // ... only for this sector
    std::optional<std::uint64_t> powerLossAfterWrites; // blocks after the Nth programmed (since the card
                                                       // was made) never reach the image
    bool neverReady = false;                           // busy after a write never ends
    bool noCsdToken = false;                           // CMD9 never sends its start token
    // Version 2 bring-up
    std::optional<std::uint32_t> r7;          // the four bytes of CMD8's R7 instead of the echo
    std::optional<std::uint8_t> cmd58R1;      // R1 of CMD58 instead of the normal one
    bool idleBitAfterReady = false;           // CMD58 (and CMD8) answers keep the idle bit once ready
    bool repeatIllegal = false;               // the answer after an illegal command repeats that bit
    std::optional<std::uint8_t> csdStructure; // CSD structure field sent instead of the kind's
    std::uint8_t errorToken = 0x04;           // data error token sent (card ECC failed)
};

// Byte timing of the card's answers, in bytes of 8 clocks.
struct Timing {
    int ncr = 2;         // R1 comes this many bytes after a command's last byte (1 to 8)
    int readLatency = 4; // 0xFF bytes between the R1 of CMD17 and the start token
    int csdLatency = 2;  // 0xFF bytes between the R1 of CMD9/CMD10 and the start token
    int busyBytes = 16;  // bytes held at 0x00 after the data response of a write

    // Times of a slow card, in microseconds (0: the byte counts above alone). Under a core that
    // keeps chip time (the board simulator) they are chip time; elsewhere bytes on the wire at
    // the transfer's clock.
    std::uint32_t readAccessUs = 0; // from a CMD17's command to its start token, at least
    std::uint32_t writeBusyUs = 0;  // from a write's data response to its end of busy, at least
};

// ---------------------------------------------------------------------------------------------
// Kinds of card and their sizes

enum class CardKind {
    SdV1, // version 1, standard capacity: CMD8 illegal, CSD version 1, byte addresses (2 GiB at most)
    SdV2, // version 2, standard capacity: answers CMD8, OCR CCS clear, CSD version 1, byte addresses
    Sdhc, // version 2, high capacity: CSD version 2, OCR CCS set, block addresses (over 2 GiB to 32 GiB)
    Sdxc, // as SDHC, over 32 GiB to 2 TiB
};

// The card the options (--card, --card-size) describe: its kind and size in bytes (0: the
// image's size).
struct CardKindSize {
    CardKind kind = CardKind::SdV1;
    std::uint64_t bytes = 0;
};

// "sdv1", "sdv2", "sdhc", "sdxc" (also "sd" for sdv1); nothing for anything else.
std::optional<CardKind> parseCardKind(const std::string& text);
const char* cardKindName(CardKind kind);
// A size such as "32G", "512M", "2T", "65536K" or a byte count (binary units: 1K = 1024 bytes);
// nothing for anything else, 0 or an overflow.
std::optional<std::uint64_t> parseCardSize(const std::string& text);
// Why a kind cannot have this size ("" when it can): standard capacity 2 KiB to 2 GiB, SDHC over
// 2 GiB to 32 GiB, SDXC over 32 GiB to 2 TiB, high capacity in whole 512 KiB.
std::string cardSizeProblem(CardKind kind, std::uint64_t bytes);

// The options of a program that puts a card in the slot: --card KIND and --card-size SIZE, as
// args[i] (and its value after it, or after "="). Returns true when args[i] was one of them and
// moves i past its value; throws std::invalid_argument naming the option and value when the value
// is wrong.
bool takeCardOption(int argc, char** argv, int& i, CardKindSize& card);
// The help lines of these options.
extern const char* const kCardOptionsHelp;

class SdCard;
// "an sdhc card of 34359738368 bytes over card.img": what a program says of the card in its slot.
std::string describeCard(const SdCard& card, const std::string& image);

// ---------------------------------------------------------------------------------------------
// Timing of a slow card

// The options --read-access-us N and --write-busy-us N (Timing's readAccessUs, writeBusyUs), as
// args[i] and its value (after it, or after "="). Returns true when args[i] was one of them and
// moves i past its value; throws std::invalid_argument naming the option and value when the value
// is wrong.
bool takeCardTimingOption(int argc, char** argv, int& i, Timing& timing);
extern const char* const kCardTimingHelp;

class SdCard final : public chip::SpiDevice
{
  public:
    // Opens the image read/write; the card's capacity is the file's size (at most 2 GiB).
    explicit SdCard(const std::filesystem::path& image);
    // A card of a kind and size over the image (card.bytes 0: the image's size). An image smaller
    // than the card is extended to its size as a sparse file, so that only the sectors written
    // take room on the disc; a larger one is refused (std::invalid_argument), as is a size the
    // kind cannot have.
    SdCard(const std::filesystem::path& image, const CardKindSize& card);
    ~SdCard();
    SdCard(const SdCard&) = delete;
    SdCard& operator=(const SdCard&) = delete;

    std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t sckHz) override;

    // Protocol faults seen so far (too fast a clock, ...); tests assert it stays empty.
    const std::vector<std::string>& protocolFaults() const;

    void powerCycle();                        // back to the power-up state (needs 74 clocks again)
    std::uint64_t capacityBytes() const;      // what the CSD reports (the addressable user area)
    std::uint64_t imageBytes() const;         // size of the image file
    std::array<std::uint8_t, 16> csd() const; // the CSD register as CMD9 sends it

    bool ready() const; // initialisation done: the card has left the idle state
    CardKind kind() const;

    Counters counters;
    Faults faults;
    Timing timing;

  private:
    struct Impl;
    Impl* impl_;
};

} // namespace hostcard
