// SD memory card in SPI mode over an image file.
//
// The card follows the wire protocol of an SD card in SPI mode: it wakes after 74 clocks with
// chip select high, enters SPI mode on a CMD0 with a good CRC, answers each command N_CR bytes
// after its last byte, delays its data tokens, wants one byte (N_WR) between a write's R1 and
// the data start token, and holds its output low while it programs a block. Bytes clocked while
// chip select is high are ignored; the card keeps its state across such gaps. A version 2 card
// answers CMD8 (whose CRC it always checks) with its R7; a high-capacity one leaves the idle
// state only on ACMD41 with HCS set after a CMD8, is addressed in blocks and sends a version 2 CSD.
#include "sd_card.h"

#include "cpu.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace hostcard
{
namespace
{

constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kMinStandardCapacity = 4 * kBlock;
constexpr std::uint64_t kMaxStandardCapacity = 2ull << 30;
constexpr std::uint64_t kMaxSdhcCapacity = 32ull << 30;
constexpr std::uint64_t kMaxSdxcCapacity = 2ull << 40;
constexpr std::uint64_t kCsd2Unit = 512 * 1024; // C_SIZE of a version 2 CSD counts these
constexpr std::uint32_t kIdentMaxHz = 400'000;
constexpr std::uint32_t kTransferMaxHz = 25'000'000;
constexpr int kPowerUpClocks = 74;

// R1 bits
constexpr std::uint8_t kIdle = 0x01;
constexpr std::uint8_t kIllegal = 0x04;
constexpr std::uint8_t kCrcError = 0x08;
constexpr std::uint8_t kAddressError = 0x20;
constexpr std::uint8_t kParameterError = 0x40;

// Tokens
constexpr std::uint8_t kStartToken = 0xFE;
constexpr std::uint8_t kDataAccepted = 0x05;
constexpr std::uint8_t kDataCrcError = 0x0B;
constexpr std::uint8_t kDataWriteError = 0x0D;

std::uint8_t crc7(const std::uint8_t* p, std::size_t n)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((p[i] >> bit) & 1) != ((crc >> 6) & 1);
            crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
        }
    return crc;
}

std::uint16_t crc16(const std::uint8_t* p, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A version 1 CSD's size fields: the largest capacity the fields can express that does not
// exceed the image.
struct CsdSize {
    std::uint32_t readBlLen = 9, cSize = 0, cSizeMult = 0;
    std::uint64_t bytes() const { return std::uint64_t(cSize + 1) << (cSizeMult + 2 + readBlLen); }
};

CsdSize fitCsd(std::uint64_t image)
{
    CsdSize best;
    std::uint64_t bestBytes = 0;
    for (std::uint32_t bl = 9; bl <= 10; ++bl)
        for (std::uint32_t mult = 0; mult <= 7; ++mult) {
            const std::uint64_t unit = std::uint64_t(1) << (mult + 2 + bl);
            const std::uint64_t units = std::min<std::uint64_t>(4096, image / unit);
            if (units == 0 || units * unit <= bestBytes)
                continue; // ties keep the smallest block length and multiplier
            bestBytes = units * unit;
            best = {bl, static_cast<std::uint32_t>(units - 1), mult};
        }
    return best;
}

std::string hex(unsigned v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%02X", v);
    return b;
}

bool highCapacity(CardKind k)
{
    return k == CardKind::Sdhc || k == CardKind::Sdxc;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Kinds and sizes

std::optional<CardKind> parseCardKind(const std::string& text)
{
    if (text == "sd" || text == "sdv1")
        return CardKind::SdV1;
    if (text == "sdv2")
        return CardKind::SdV2;
    if (text == "sdhc")
        return CardKind::Sdhc;
    if (text == "sdxc")
        return CardKind::Sdxc;
    return std::nullopt;
}

const char* cardKindName(CardKind kind)
{
    switch (kind) {
    case CardKind::SdV1:
        return "sdv1";
    case CardKind::SdV2:
        return "sdv2";
    case CardKind::Sdhc:
        return "sdhc";
    case CardKind::Sdxc:
        return "sdxc";
    }
    return "?";
}

std::optional<std::uint64_t> parseCardSize(const std::string& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 15)
        return std::nullopt;
    const std::uint64_t n = std::stoull(text.substr(0, digits));
    std::string unit = text.substr(digits);
    if (unit.size() == 3 && unit.substr(1) == "iB")
        unit.resize(1); // "32GiB" as "32G"
    int shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M")
        shift = 20;
    else if (unit == "G")
        shift = 30;
    else if (unit == "T")
        shift = 40;
    else if (!unit.empty())
        return std::nullopt;
    if (n == 0 || n > (~std::uint64_t(0) >> shift))
        return std::nullopt;
    return n << shift;
}

std::string cardSizeProblem(CardKind kind, std::uint64_t bytes)
{
    switch (kind) {
    case CardKind::SdV1:
    case CardKind::SdV2:
        if (bytes < kMinStandardCapacity || bytes > kMaxStandardCapacity)
            return "a standard-capacity card holds 2 KiB to 2 GiB (larger: --card sdhc or sdxc)";
        return "";
    case CardKind::Sdhc:
        if (bytes <= kMaxStandardCapacity || bytes > kMaxSdhcCapacity)
            return "an SDHC card holds more than 2 GiB and at most 32 GiB";
        break;
    case CardKind::Sdxc:
        if (bytes <= kMaxSdhcCapacity || bytes > kMaxSdxcCapacity)
            return "an SDXC card holds more than 32 GiB and at most 2 TiB";
        break;
    }
    if (bytes % kCsd2Unit)
        return "a high-capacity card holds whole 512 KiB units";
    return "";
}

const char* const kCardOptionsHelp =
    "  --card KIND        the kind of card in the slot: sdv1 (version 1 standard capacity, the\n"
    "                     default), sdv2 (version 2 standard capacity), sdhc, sdxc\n"
    "  --card-size SIZE   the card's capacity, such as 32G, 512M, 2T (binary units) or bytes;\n"
    "                     default: the image's size. A smaller image grows to it as a sparse\n"
    "                     file. sdv1/sdv2: 2K to 2G, sdhc: over 2G to 32G, sdxc: over 32G to 2T\n";

// args[i] as one of the options `names` with its value (after "=" or the next argument): false
// when it is none of them; i moves past the value.
static bool takeValue(int argc, char** argv, int& i, std::initializer_list<const char*> names,
                      std::string& name, std::string& value)
{
    const std::string arg = argv[i];
    name = arg;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
    if (std::none_of(names.begin(), names.end(), [&](const char* n) { return name == n; }))
        return false;
    if (eq == std::string::npos) {
        if (i + 1 >= argc)
            throw std::invalid_argument(name + " needs a value");
        value = argv[++i];
    }
    return true;
}

bool takeCardOption(int argc, char** argv, int& i, CardKindSize& card)
{
    std::string name, value;
    if (!takeValue(argc, argv, i, {"--card", "--card-size"}, name, value))
        return false;
    if (name == "--card") {
        const auto kind = parseCardKind(value);
        if (!kind)
            throw std::invalid_argument("--card " + value + ": not a kind of card (sdv1, sdv2, sdhc, sdxc)");
        card.kind = *kind;
    } else {
        const auto bytes = parseCardSize(value);
        if (!bytes)
            throw std::invalid_argument("--card-size " + value +
                                        ": not a size (such as 32G, 512M, 2T, or a number of bytes)");
        card.bytes = *bytes;
    }
    return true;
}

std::string describeCard(const SdCard& card, const std::string& image)
{
    return std::string("an ") + cardKindName(card.kind()) + " card of " +
           std::to_string(card.capacityBytes()) + " bytes over " + image;
}

struct SdCard::Impl {
    enum class Power { WaitClocks, SdMode, Idle, Ready };
    enum class Phase { Command, WriteNwr, WriteToken, WriteData };

    SdCard& card;
    int fd = -1;
    std::uint64_t imageSize = 0;
    CardKind kind = CardKind::SdV1;
    std::uint64_t cardBytes = 0; // the card's size: the image's, or the size asked for
    std::vector<std::string> protocolFaults;

    Power power = Power::WaitClocks;
    Phase phase = Phase::Command;
    int powerClocks = 0;
    bool crcOn = false;
    bool appCmd = false;
    int cmd1Polls = 0;
    std::uint8_t pendingStatus = 0; // status bits reported by the next CMD13
    bool ifCondSeen = false;        // a valid CMD8 since CMD0: the host knows version 2 cards
    bool lastIllegal = false;       // the last command was illegal (for faults.repeatIllegal)

    std::uint8_t frame[6] = {};
    int frameLen = 0;
    std::uint32_t frameMaxHz = 0;

    std::vector<std::uint8_t> out; // bytes the card sends next, one a selected transfer
    std::size_t outPos = 0;
    bool busyAfterOut = false; // never-ready: the busy level holds once the queue is sent
    bool busyForever = false;
    // A slow card's access or busy time: at out[holdAt] the card sends holdByte until chip time
    // holdUntilNs (timing.readAccessUs, writeBusyUs under a core that keeps time).
    bool holding = false;
    std::size_t holdAt = 0;
    std::uint8_t holdByte = 0xFF;
    std::uint64_t holdUntilNs = 0;
    std::uint32_t lastHz = 0;

    std::uint32_t writeSector = 0;
    std::uint64_t writeOffset = 0;
    std::uint8_t writeBuf[kBlock + 2] = {};
    std::size_t writeLen = 0;
    std::uint64_t writesLanded = 0;

    explicit Impl(SdCard& c) : card(c) {}

    void fault(const std::string& what)
    {
        if (std::find(protocolFaults.begin(), protocolFaults.end(), what) == protocolFaults.end())
            protocolFaults.push_back(what);
    }

    void reset()
    {
        power = Power::WaitClocks;
        phase = Phase::Command;
        powerClocks = 0;
        crcOn = appCmd = false;
        cmd1Polls = 0;
        pendingStatus = 0;
        ifCondSeen = lastIllegal = false;
        frameLen = 0;
        frameMaxHz = 0;
        out.clear();
        outPos = 0;
        busyAfterOut = busyForever = false;
        holding = false;
        writeLen = 0;
    }

    // Holds the card's answer at the next byte queued (holdByte) for `us` microseconds: in chip
    // time under a core that keeps it, else as that many bytes at the clock of the transfer.
    void holdFor(std::uint32_t us, std::uint8_t byte)
    {
        if (us == 0)
            return;
        if (chip::cpuExternal()) {
            holding = true;
            holdAt = out.size();
            holdByte = byte;
            holdUntilNs = chip::chipTimeNs() + std::uint64_t(us) * 1000;
        } else {
            append(static_cast<std::size_t>((std::uint64_t(us) * lastHz + 7'999'999) / 8'000'000), byte);
        }
    }

    std::uint8_t idleBit() const { return power == Power::Idle ? kIdle : 0; }
    // The idle bit, or kept set after the card is ready (faults.idleBitAfterReady).
    std::uint8_t idleOrKept() const { return card.faults.idleBitAfterReady ? kIdle : idleBit(); }

    // Queues an answer so that its first byte goes out N_CR bytes after the command.
    void respond(std::initializer_list<std::uint8_t> bytes)
    {
        out.clear();
        outPos = 0;
        const int ncr = std::clamp(card.timing.ncr, 1, 8);
        out.insert(out.end(), static_cast<std::size_t>(ncr - 1), 0xFF);
        const std::size_t r1At = out.size();
        out.insert(out.end(), bytes);
        // Some cards report an illegal command once more in the answer after it.
        const bool illegal = (out[r1At] & kIllegal) != 0;
        if (card.faults.repeatIllegal && lastIllegal && out[r1At] != 0xFF)
            out[r1At] |= kIllegal;
        lastIllegal = illegal;
    }

    void append(std::size_t n, std::uint8_t v) { out.insert(out.end(), n, v); }

    void appendBlock(const std::uint8_t* data, std::size_t n)
    {
        out.push_back(kStartToken);
        out.insert(out.end(), data, data + n);
        const std::uint16_t crc = crc16(data, n);
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc));
    }

    bool hc() const { return highCapacity(kind); }

    std::uint64_t capacity() const { return hc() ? cardBytes : fitCsd(cardBytes).bytes(); }

    std::array<std::uint8_t, 16> csd() const
    {
        std::array<std::uint8_t, 16> c{};
        if (hc()) {
            const std::uint32_t cs = static_cast<std::uint32_t>(cardBytes / kCsd2Unit - 1);
            c = {0x40,
                 0x0E,
                 0x00,
                 0x32,
                 0x5B,
                 0x59,
                 0x00,
                 static_cast<std::uint8_t>((cs >> 16) & 0x3F),
                 static_cast<std::uint8_t>(cs >> 8),
                 static_cast<std::uint8_t>(cs),
                 0x7F,
                 0x80,
                 0x0A,
                 0x40,
                 0x00,
                 0};
        } else {
            const CsdSize s = fitCsd(imageSize);
            c[0] = 0x00; // CSD structure 1.0
            c[1] = 0x26; // TAAC
            c[2] = 0x00; // NSAC
            c[3] = 0x32; // TRAN_SPEED 25 MHz
            c[4] = 0x5B; // CCC
            c[5] = static_cast<std::uint8_t>(0x50 | s.readBlLen);
            c[6] = static_cast<std::uint8_t>(0x80 | ((s.cSize >> 10) & 0x03)); // READ_BL_PARTIAL
            c[7] = static_cast<std::uint8_t>(s.cSize >> 2);
            c[8] = static_cast<std::uint8_t>(((s.cSize & 0x03) << 6) | 0x3E);     // VDD read currents
            c[9] = static_cast<std::uint8_t>(0xF8 | ((s.cSizeMult >> 1) & 0x03)); // VDD write currents
            c[10] = static_cast<std::uint8_t>(((s.cSizeMult & 1) << 7) | 0x7F);   // ERASE_BLK_EN, SECTOR_SIZE
            c[11] = 0x80;
            c[12] = 0x0A; // R2W_FACTOR, WRITE_BL_LEN 9
            c[13] = 0x40;
            c[14] = 0x00;
        }
        if (card.faults.csdStructure)
            c[0] = static_cast<std::uint8_t>((c[0] & 0x3F) | (*card.faults.csdStructure << 6));
        c[15] = static_cast<std::uint8_t>((crc7(c.data(), 15) << 1) | 1);
        return c;
    }

    std::array<std::uint8_t, 16> cid() const
    {
        std::array<std::uint8_t, 16> c = {0x7E, 'T',  'V',  'T',  'O',  'V',  'I',  'S',
                                          'D',  0x10, 0x12, 0x34, 0x56, 0x78, 0x01, 0};
        c[15] = static_cast<std::uint8_t>((crc7(c.data(), 15) << 1) | 1);
        return c;
    }

    // Checks the address of a block command; 0 when it names a whole block on the card.
    std::uint8_t addressCheck(std::uint32_t arg, std::uint32_t& sector) const
    {
        if (hc()) {
            // Block addressed: every argument is a whole block; one past the end is an address error.
            sector = arg;
            return std::uint64_t(arg) * kBlock + kBlock <= capacity() ? 0 : kAddressError;
        }
        sector = arg / kBlock;
        std::uint8_t r1 = 0;
        if (arg % kBlock)
            r1 |= kAddressError; // a block must not straddle two blocks of the card
        if (std::uint64_t(arg) + kBlock > capacity())
            r1 |= kParameterError;
        return r1;
    }

    std::uint64_t byteOffset(std::uint32_t arg) const { return hc() ? std::uint64_t(arg) * kBlock : arg; }

    // The whole 6-byte frame is in; the card acts on it.
    void execute()
    {
        const std::uint8_t index = frame[0] & 0x3F;
        const std::uint32_t arg = (std::uint32_t(frame[1]) << 24) | (std::uint32_t(frame[2]) << 16) |
                                  (std::uint32_t(frame[3]) << 8) | frame[4];
        const bool crcGood = frame[5] == static_cast<std::uint8_t>((crc7(frame, 5) << 1) | 1);

        if (power == Power::SdMode) {
            // Still in SD mode: a frame with a bad CRC is not seen at all, and only CMD0 with
            // chip select low switches the card to SPI mode.
            if (!crcGood || index != 0)
                return;
        } else if ((crcOn || (index == 8 && kind != CardKind::SdV1)) && !crcGood) {
            // A version 2 card checks CMD8's CRC even with CRC checking off.
            count(index);
            respond({static_cast<std::uint8_t>(idleBit() | kCrcError)});
            return;
        }
        if (power != Power::Ready && frameMaxHz > kIdentMaxHz)
            fault("CMD" + std::to_string(index) + " in the identification phase clocked at " +
                  std::to_string(frameMaxHz) + " Hz (above 400 kHz)");
        count(index);

        const bool app = appCmd;
        appCmd = false;
        const Faults& f = card.faults;
        if (app && index == 41) {
            // A high-capacity card starts only for a host that sent CMD8 and sets HCS.
            const bool hcs = (arg & 0x40000000u) != 0;
            respond({hc() && power != Power::Ready && !(hcs && ifCondSeen) ? kIdle : initStep()});
            return;
        }
        switch (index) {
        case 0:
            power = Power::Idle;
            cmd1Polls = 0;
            pendingStatus = 0;
            ifCondSeen = false;
            respond({f.cmd0R1.value_or(kIdle)});
            return;
        case 1:
            // CMD1 cannot tell a high-capacity card that the host supports it: it stays idle.
            respond({f.cmd1R1 ? *f.cmd1R1 : hc() && power != Power::Ready ? kIdle : initStep()});
            return;
        case 8: {
            if (kind == CardKind::SdV1)
                break; // illegal, answered below
            ifCondSeen = true;
            // The voltage range is accepted when the host offers 2.7-3.6 V; the pattern is echoed.
            const std::uint32_t echo = (arg & 0xF00u) == 0x100 ? (arg & 0xFFFu) : (arg & 0xFFu);
            const std::uint32_t r7 = f.r7.value_or(echo);
            respond({idleOrKept(), static_cast<std::uint8_t>(r7 >> 24), static_cast<std::uint8_t>(r7 >> 16),
                     static_cast<std::uint8_t>(r7 >> 8), static_cast<std::uint8_t>(r7)});
            return;
        }
        case 55:
            appCmd = true;
            respond({idleBit()});
            return;
        case 58: {
            std::uint32_t ocr = 0x00FF8000; // 2.7 to 3.6 V
            if (power == Power::Ready)
                ocr |= 0x80000000u | (hc() ? 0x40000000u : 0);
            if (f.cmd58R1) {
                respond({*f.cmd58R1});
                return;
            }
            respond({idleOrKept(), static_cast<std::uint8_t>(ocr >> 24), static_cast<std::uint8_t>(ocr >> 16),
                     static_cast<std::uint8_t>(ocr >> 8), static_cast<std::uint8_t>(ocr)});
            return;
        }
        case 59:
            crcOn = arg & 1;
            respond({idleBit()});
            return;
        default:
            break;
        }
        if (power != Power::Ready) {
            // In the idle state the card takes only the initialisation commands.
            if (index == 13)
                respond({kIdle | kIllegal, 0x00});
            else
                respond({kIdle | kIllegal});
            return;
        }
        switch (index) {
        case 9:
        case 10: {
            respond({0x00});
            append(static_cast<std::size_t>(std::max(card.timing.csdLatency, 0)), 0xFF);
            if (index == 9 && f.noCsdToken)
                return;
            const auto reg = index == 9 ? csd() : cid();
            appendBlock(reg.data(), reg.size());
            return;
        }
        case 13: {
            const std::uint16_t r2 = f.status.value_or(pendingStatus);
            pendingStatus = 0;
            respond({static_cast<std::uint8_t>(r2 >> 8), static_cast<std::uint8_t>(r2)});
            return;
        }
        case 16:
            respond({static_cast<std::uint8_t>(arg == kBlock ? 0 : kParameterError)});
            return;
        case 17:
            readBlock(arg);
            return;
        case 24:
            startWrite(arg);
            return;
        default:
            respond({kIllegal});
            return;
        }
    }

    void count(std::uint8_t index)
    {
        ++card.counters.commands;
        ++card.counters.byCommand[index];
    }

    // One poll of the initialisation (CMD1 or ACMD41): idle while the card is still starting.
    std::uint8_t initStep()
    {
        if (power == Power::Ready)
            return 0x00;
        if (cmd1Polls < card.faults.cmd1IdlePolls) {
            ++cmd1Polls;
            return kIdle;
        }
        power = Power::Ready;
        return 0x00;
    }

    void readBlock(std::uint32_t arg)
    {
        const Faults& f = card.faults;
        std::uint32_t sector = 0;
        std::uint8_t r1 = addressCheck(arg, sector);
        if (f.readR1)
            r1 = *f.readR1;
        respond({r1});
        if (r1 != 0)
            return;
        append(static_cast<std::size_t>(std::max(card.timing.readLatency, 0)), 0xFF);
        holdFor(card.timing.readAccessUs, 0xFF);
        if (f.readErrorToken && (!f.readErrorSector || *f.readErrorSector == sector)) {
            out.push_back(f.errorToken);
            return;
        }
        std::uint8_t data[kBlock];
        if (pread(fd, data, kBlock, static_cast<off_t>(byteOffset(arg))) != static_cast<ssize_t>(kBlock)) {
            fault("image read failed at byte " + std::to_string(byteOffset(arg)) + ": " +
                  std::strerror(errno));
            out.push_back(0x01); // data error token: error
            return;
        }
        appendBlock(data, kBlock);
        ++card.counters.sectorReads;
        card.counters.readLog.push_back(sector);
        card.counters.opLog.push_back({false, sector});
    }

    void startWrite(std::uint32_t arg)
    {
        std::uint32_t sector = 0;
        std::uint8_t r1 = addressCheck(arg, sector);
        if (card.faults.writeR1)
            r1 = *card.faults.writeR1;
        respond({r1});
        if (r1 != 0)
            return;
        writeSector = sector;
        writeOffset = byteOffset(arg);
        writeLen = 0;
        phase = Phase::WriteNwr; // takes effect once R1 has gone out
    }

    // The data block and its CRC are in: program it (or not) and answer.
    void finishWrite()
    {
        const Faults& f = card.faults;
        std::uint8_t response = kDataAccepted;
        const std::uint16_t crc = static_cast<std::uint16_t>((writeBuf[kBlock] << 8) | writeBuf[kBlock + 1]);
        if (crcOn && crc != crc16(writeBuf, kBlock)) {
            response = kDataCrcError;
        } else if (f.rejectWrite && (!f.rejectWriteSector || *f.rejectWriteSector == writeSector)) {
            response = kDataWriteError;
            pendingStatus = 0x04;
        } else {
            ++card.counters.sectorWrites;
            card.counters.writeLog.push_back(writeSector);
            card.counters.opLog.push_back({true, writeSector});
            const bool lost = f.powerLossAfterWrites && writesLanded >= *f.powerLossAfterWrites;
            if (!lost) {
                if (pwrite(fd, writeBuf, kBlock, static_cast<off_t>(writeOffset)) !=
                    static_cast<ssize_t>(kBlock)) {
                    fault("image write failed at byte " + std::to_string(writeOffset) + ": " +
                          std::strerror(errno));
                    response = kDataWriteError;
                } else {
                    ++writesLanded;
                }
            }
        }
        out.clear();
        outPos = 0;
        out.push_back(static_cast<std::uint8_t>(0xE0 | response)); // upper bits undefined; cards send 1s
        holdFor(card.timing.writeBusyUs, 0x00);
        append(static_cast<std::size_t>(std::max(card.timing.busyBytes, 0)), 0x00);
        busyAfterOut = f.neverReady;
        phase = Phase::Command;
    }

    void commandByte(std::uint8_t mosi, std::uint32_t hz)
    {
        if (frameLen == 0) {
            if ((mosi & 0xC0) != 0x40)
                return; // idle bytes and noise between commands
            frameMaxHz = 0;
        }
        frameMaxHz = std::max(frameMaxHz, hz);
        frame[frameLen++] = mosi;
        if (frameLen == 6) {
            frameLen = 0;
            execute();
        }
    }

    std::uint8_t selectedByte(std::uint8_t mosi, std::uint32_t hz)
    {
        if (busyForever)
            return 0x00;
        if (holding && outPos == holdAt) {
            if (chip::chipTimeNs() < holdUntilNs)
                return holdByte;
            holding = false;
        }
        if (outPos < out.size()) {
            // While the card answers it does not listen.
            const std::uint8_t b = out[outPos++];
            if (outPos == out.size()) {
                out.clear();
                outPos = 0;
                busyForever = busyAfterOut;
                busyAfterOut = false;
            }
            return b;
        }
        switch (phase) {
        case Phase::Command:
            commandByte(mosi, hz);
            break;
        case Phase::WriteNwr:
            // The byte right after R1 is not yet a data byte: a token sent here is missed, and
            // the card goes on taking bytes for commands.
            if (mosi == 0xFF) {
                phase = Phase::WriteToken;
            } else {
                fault("CMD24: " + hex(mosi) + " sent in the byte right after R1 (N_WR); write abandoned");
                phase = Phase::Command;
                commandByte(mosi, hz);
            }
            break;
        case Phase::WriteToken:
            if (mosi == kStartToken) {
                phase = Phase::WriteData;
                writeLen = 0;
            } else if (mosi != 0xFF) {
                fault("CMD24: " + hex(mosi) + " instead of a data start token; write abandoned");
                phase = Phase::Command;
                commandByte(mosi, hz);
            }
            break;
        case Phase::WriteData:
            writeBuf[writeLen++] = mosi;
            if (writeLen == sizeof writeBuf)
                finishWrite();
            break;
        }
        return 0xFF;
    }

    std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t hz)
    {
        if (card.faults.noCard)
            return 0xFF;
        if (hz > kTransferMaxHz)
            fault("transfer clocked at " + std::to_string(hz) + " Hz (above 25 MHz)");
        lastHz = hz;
        if (!selected) {
            if (power == Power::WaitClocks) {
                powerClocks += 8;
                if (powerClocks >= kPowerUpClocks)
                    power = Power::SdMode;
            }
            return 0xFF; // the card's output is off while it is not selected
        }
        if (power == Power::WaitClocks) {
            fault("card selected before it had seen 74 clocks with chip select high");
            return 0xFF;
        }
        return selectedByte(mosi, hz);
    }
};

SdCard::SdCard(const std::filesystem::path& image) : SdCard(image, CardKindSize{}) {}

SdCard::SdCard(const std::filesystem::path& image, const CardKindSize& card) : impl_(new Impl(*this))
{
    auto fail = [&](auto error) {
        if (impl_->fd >= 0)
            ::close(impl_->fd);
        delete impl_;
        throw error;
    };
    impl_->fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (impl_->fd < 0)
        fail(std::runtime_error("cannot open card image " + image.string() + ": " + std::strerror(errno)));
    struct stat st {
    };
    fstat(impl_->fd, &st);
    impl_->imageSize = static_cast<std::uint64_t>(st.st_size);
    impl_->kind = card.kind;
    impl_->cardBytes = card.bytes != 0 ? card.bytes : impl_->imageSize;
    const std::string problem = cardSizeProblem(card.kind, impl_->cardBytes);
    if (!problem.empty())
        fail(std::invalid_argument("card image " + image.string() + " (" + std::to_string(impl_->cardBytes) +
                                   " bytes) for an " + cardKindName(card.kind) + " card: " + problem));
    if (impl_->imageSize > impl_->cardBytes)
        fail(std::invalid_argument("card image " + image.string() + " holds " +
                                   std::to_string(impl_->imageSize) + " bytes, more than the card's " +
                                   std::to_string(impl_->cardBytes)));
    if (impl_->imageSize < impl_->cardBytes) {
        // Sparse: the file takes room only for what is written.
        if (::ftruncate(impl_->fd, static_cast<off_t>(impl_->cardBytes)) != 0)
            fail(std::runtime_error("cannot extend card image " + image.string() + " to " +
                                    std::to_string(impl_->cardBytes) + " bytes: " + std::strerror(errno)));
        impl_->imageSize = impl_->cardBytes;
    }
}

SdCard::~SdCard()
{
    ::close(impl_->fd);
    delete impl_;
}

std::uint8_t SdCard::transfer(std::uint8_t mosi, bool selected, std::uint32_t sckHz)
{
    return impl_->transfer(mosi, selected, sckHz);
}

const std::vector<std::string>& SdCard::protocolFaults() const
{
    return impl_->protocolFaults;
}

void SdCard::powerCycle()
{
    impl_->reset();
}

std::uint64_t SdCard::capacityBytes() const
{
    return impl_->capacity();
}

std::uint64_t SdCard::imageBytes() const
{
    return impl_->imageSize;
}

std::array<std::uint8_t, 16> SdCard::csd() const
{
    return impl_->csd();
}

bool SdCard::ready() const
{
    return impl_->power == Impl::Power::Ready;
}

CardKind SdCard::kind() const
{
    return impl_->kind;
}

} // namespace hostcard

namespace hostcard
{

const char* const kCardTimingHelp =
    "  --read-access-us N  a slow card: its start token comes N microseconds after a read command\n"
    "  --write-busy-us N   a slow card: busy for N microseconds after each block written\n";

bool takeCardTimingOption(int argc, char** argv, int& i, Timing& timing)
{
    std::string name, value;
    if (!takeValue(argc, argv, i, {"--read-access-us", "--write-busy-us"}, name, value))
        return false;
    char* end = nullptr;
    const unsigned long us = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || us > 10'000'000)
        throw std::invalid_argument(name + " " + value + ": not a number of microseconds (0 to 10000000)");
    (name == "--read-access-us" ? timing.readAccessUs : timing.writeBusyUs) = static_cast<std::uint32_t>(us);
    return true;
}

} // namespace hostcard
