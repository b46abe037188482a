// Peripheral blocks at their chip addresses, and the names of their registers.
#include "registers.h"

#include <cstdio>
#include <iterator>

#include "AT91SAM7X256.h"
#include "simulator.h"

namespace sim
{
namespace
{

// Connects chip addresses with the host's register objects and with readable register names. One
// table pairs each block's base address with a pointer to its live object, not a copy, and a
// length in words; blockAt searches it. A second, separate table serves registerName, so an
// address can lie in a block and still have no name: 0xFFFFF118 is inside AIC but is shown as hex.
// Both lookups scan from the top and take the first match.
template <typename Block> HostReg* words(Block& b)
{
    // Every register record is a sequence of HostReg, one for each 32-bit word of the block.
    static_assert(sizeof(Block) % sizeof(HostReg) == 0);
    return reinterpret_cast<HostReg*>(&b);
}

// The length in registers, not host bytes, as a compile-time constant for the checks and the table
// below. The AIC record, 0x14C bytes on the chip, counts 83.
template <typename Block> constexpr std::uint32_t count()
{
    return sizeof(Block) / sizeof(HostReg);
}

// The sizes are in chip bytes, four per register, whatever size HostReg has on the host. Each
// expected value ends just behind the block's last named register: AIC_FFSR at 0x148 plus 4 is
// 0x14C. A record that gained or lost a word would shift the registers behind it to wrong
// addresses, so the build stops instead.
static_assert(count<AT91S_AIC>() * 4 == 0x14C, "AIC record");
static_assert(count<AT91S_DBGU>() * 4 == 0x128, "DBGU record");
static_assert(count<AT91S_PIO>() * 4 == 0xAC, "PIO record");
static_assert(count<AT91S_PMC>() * 4 == 0x70, "PMC record");
static_assert(count<AT91S_SPI>() * 4 == 0x40, "SPI record");
static_assert(count<AT91S_MC>() * 4 == 0x6C, "MC record");

// The base must be the chip address of the record's first word, because a register's place in the
// block follows from its distance to the base.
const PeripheralBlock kBlocks[] = {
    {"AIC", 0xFFFFF000, words(host_AIC), count<AT91S_AIC>()},
    {"DBGU", 0xFFFFF200, words(host_DBGU), count<AT91S_DBGU>()},
    {"PIOA", 0xFFFFF400, words(host_PIOA), count<AT91S_PIO>()},
    {"PMC", 0xFFFFFC00, words(host_PMC), count<AT91S_PMC>()},
    {"RSTC", 0xFFFFFD00, words(host_RSTC), count<AT91S_RSTC>()},
    {"PITC", 0xFFFFFD30, words(host_PITC), count<AT91S_PITC>()},
    {"WDTC", 0xFFFFFD40, words(host_WDTC), count<AT91S_WDTC>()},
    {"MC", 0xFFFFFF00, words(host_MC), count<AT91S_MC>()},
    {"SPI0", 0xFFFE0000, words(host_SPI0), count<AT91S_SPI>()},
};

struct Named {
    std::uint32_t address;
    const char* name;
    // 0 and 1 both cover one word, but 1 would print an index, as in NAME[0].
    unsigned array; // number of elements, 0 for a single register
};

// Addresses are absolute, and an array is listed once, at its first element. AIC_SMR has 32
// elements of four bytes, so it covers 0x80 bytes and AIC_SVR starts right behind it. Entries must
// not overlap, or the earlier one would hide the later. Gaps are allowed.
const Named kNames[] = {
    {0xFFFFF000, "AIC_SMR", 32},  {0xFFFFF080, "AIC_SVR", 32},  {0xFFFFF100, "AIC_IVR", 0},
    {0xFFFFF104, "AIC_FVR", 0},   {0xFFFFF108, "AIC_ISR", 0},   {0xFFFFF10C, "AIC_IPR", 0},
    {0xFFFFF110, "AIC_IMR", 0},   {0xFFFFF114, "AIC_CISR", 0},  {0xFFFFF120, "AIC_IECR", 0},
    {0xFFFFF124, "AIC_IDCR", 0},  {0xFFFFF128, "AIC_ICCR", 0},  {0xFFFFF12C, "AIC_ISCR", 0},
    {0xFFFFF130, "AIC_EOICR", 0}, {0xFFFFF134, "AIC_SPU", 0},   {0xFFFFF138, "AIC_DCR", 0},
    {0xFFFFF140, "AIC_FFER", 0},  {0xFFFFF144, "AIC_FFDR", 0},  {0xFFFFF148, "AIC_FFSR", 0},

    {0xFFFFF200, "DBGU_CR", 0},   {0xFFFFF204, "DBGU_MR", 0},   {0xFFFFF208, "DBGU_IER", 0},
    {0xFFFFF20C, "DBGU_IDR", 0},  {0xFFFFF210, "DBGU_IMR", 0},  {0xFFFFF214, "DBGU_CSR", 0},
    {0xFFFFF218, "DBGU_RHR", 0},  {0xFFFFF21C, "DBGU_THR", 0},  {0xFFFFF220, "DBGU_BRGR", 0},
    {0xFFFFF240, "DBGU_CIDR", 0}, {0xFFFFF244, "DBGU_EXID", 0}, {0xFFFFF248, "DBGU_FNTR", 0},
    {0xFFFFF300, "DBGU_RPR", 0},  {0xFFFFF304, "DBGU_RCR", 0},  {0xFFFFF308, "DBGU_TPR", 0},
    {0xFFFFF30C, "DBGU_TCR", 0},  {0xFFFFF310, "DBGU_RNPR", 0}, {0xFFFFF314, "DBGU_RNCR", 0},
    {0xFFFFF318, "DBGU_TNPR", 0}, {0xFFFFF31C, "DBGU_TNCR", 0}, {0xFFFFF320, "DBGU_PTCR", 0},
    {0xFFFFF324, "DBGU_PTSR", 0},

    {0xFFFFF400, "PIO_PER", 0},   {0xFFFFF404, "PIO_PDR", 0},   {0xFFFFF408, "PIO_PSR", 0},
    {0xFFFFF410, "PIO_OER", 0},   {0xFFFFF414, "PIO_ODR", 0},   {0xFFFFF418, "PIO_OSR", 0},
    {0xFFFFF420, "PIO_IFER", 0},  {0xFFFFF424, "PIO_IFDR", 0},  {0xFFFFF428, "PIO_IFSR", 0},
    {0xFFFFF430, "PIO_SODR", 0},  {0xFFFFF434, "PIO_CODR", 0},  {0xFFFFF438, "PIO_ODSR", 0},
    {0xFFFFF43C, "PIO_PDSR", 0},  {0xFFFFF440, "PIO_IER", 0},   {0xFFFFF444, "PIO_IDR", 0},
    {0xFFFFF448, "PIO_IMR", 0},   {0xFFFFF44C, "PIO_ISR", 0},   {0xFFFFF450, "PIO_MDER", 0},
    {0xFFFFF454, "PIO_MDDR", 0},  {0xFFFFF458, "PIO_MDSR", 0},  {0xFFFFF460, "PIO_PPUDR", 0},
    {0xFFFFF464, "PIO_PPUER", 0}, {0xFFFFF468, "PIO_PPUSR", 0}, {0xFFFFF470, "PIO_ASR", 0},
    {0xFFFFF474, "PIO_BSR", 0},   {0xFFFFF478, "PIO_ABSR", 0},  {0xFFFFF4A0, "PIO_OWER", 0},
    {0xFFFFF4A4, "PIO_OWDR", 0},  {0xFFFFF4A8, "PIO_OWSR", 0},

    {0xFFFFFC00, "PMC_SCER", 0},  {0xFFFFFC04, "PMC_SCDR", 0},  {0xFFFFFC08, "PMC_SCSR", 0},
    {0xFFFFFC10, "PMC_PCER", 0},  {0xFFFFFC14, "PMC_PCDR", 0},  {0xFFFFFC18, "PMC_PCSR", 0},
    {0xFFFFFC20, "PMC_MOR", 0},   {0xFFFFFC24, "PMC_MCFR", 0},  {0xFFFFFC2C, "PMC_PLLR", 0},
    {0xFFFFFC30, "PMC_MCKR", 0},  {0xFFFFFC40, "PMC_PCKR", 4},  {0xFFFFFC60, "PMC_IER", 0},
    {0xFFFFFC64, "PMC_IDR", 0},   {0xFFFFFC68, "PMC_SR", 0},    {0xFFFFFC6C, "PMC_IMR", 0},

    {0xFFFFFD00, "RSTC_RCR", 0},  {0xFFFFFD04, "RSTC_RSR", 0},  {0xFFFFFD08, "RSTC_RMR", 0},
    {0xFFFFFD30, "PITC_PIMR", 0}, {0xFFFFFD34, "PITC_PISR", 0}, {0xFFFFFD38, "PITC_PIVR", 0},
    {0xFFFFFD3C, "PITC_PIIR", 0}, {0xFFFFFD40, "WDTC_WDCR", 0}, {0xFFFFFD44, "WDTC_WDMR", 0},
    {0xFFFFFD48, "WDTC_WDSR", 0}, {0xFFFFFF00, "MC_RCR", 0},    {0xFFFFFF04, "MC_ASR", 0},
    {0xFFFFFF08, "MC_AASR", 0},   {0xFFFFFF60, "MC_FMR", 0},    {0xFFFFFF64, "MC_FCR", 0},
    {0xFFFFFF68, "MC_FSR", 0},

    {0xFFFE0000, "SPI_CR", 0},    {0xFFFE0004, "SPI_MR", 0},    {0xFFFE0008, "SPI_RDR", 0},
    {0xFFFE000C, "SPI_TDR", 0},   {0xFFFE0010, "SPI_SR", 0},    {0xFFFE0014, "SPI_IER", 0},
    {0xFFFE0018, "SPI_IDR", 0},   {0xFFFE001C, "SPI_IMR", 0},   {0xFFFE0030, "SPI_CSR", 4},
};

} // namespace

// Finds the block whose words cover the address, or null. 0xFFFFF434 is 0x34 into PIOA, below its
// length of 0xAC, so it matches; 0xFFFFF1FC lies behind the end of AIC and before DBGU, so it
// gives null. An address need not be word-aligned to match. The result points into the constant
// table, so the caller must not free it.
const PeripheralBlock* blockAt(std::uint32_t address)
{
    // The base is compared first, so the subtraction cannot go below zero. Comparing a distance
    // also avoids adding a length to bases close to the top of the 32-bit range.
    for (const PeripheralBlock& b : kBlocks)
        if (address >= b.base && address - b.base < 4 * b.words)
            return &b;
    return nullptr;
}

// Gives the name for messages, with an index for an array element: 0xFFFFF088 is 8 bytes into
// AIC_SVR and becomes AIC_SVR[2].
std::string registerName(std::uint32_t address)
{
    for (const Named& n : kNames) {
        // A single register is stored with 0 elements but still spans one word.
        const std::uint32_t span = 4 * (n.array ? n.array : 1);
        // An address inside a word names no register, so 0xFFFFF435 is shown as hex although
        // PIO_CODR begins one byte below.
        if (address >= n.address && address - n.address < span && (address & 3) == 0) {
            if (!n.array)
                return n.name;
            return std::string(n.name) + "[" + std::to_string((address - n.address) / 4) + "]";
        }
    }
    return hex(address);
}

} // namespace sim
