/*
 * Collects the printer's diagnostic characters in one string and runs the chip model with or
 * without a card on SPI0. That string is shared by every Diagnostics object: constructing one
 * clears it, and take() hands it over and leaves it empty. Board powers the chip on before it
 * attaches a card, and detaches in its destructor body, while card_ still exists.
 */
#include "card.h"

#include <stdexcept>

#include "chip.h"
#include "interfaces/tovi_dbg_printf_arm.h"

namespace ts
{

namespace
{
std::string g_diag;
int captureChar(int c)
{
    g_diag.push_back(static_cast<char>(c));
    return 0;
}
} // namespace

Diagnostics::Diagnostics()
{
    g_diag.clear();
    tovi_debug_devopen_arm(captureChar);
}

Diagnostics::~Diagnostics()
{
    tovi_debug_devopen_arm(nullptr);
}

std::string Diagnostics::take()
{
    std::string t;
    t.swap(g_diag);
    return t;
}

const std::string& Diagnostics::text() const
{
    return g_diag;
}

Board::Board(const std::filesystem::path& image) : Board(image, hostcard::CardKindSize{}) {}

Board::Board(const std::filesystem::path& image, const hostcard::CardKindSize& card)
{
    chip::powerOn();
    card_ = std::make_unique<hostcard::SdCard>(image, card);
    chip::spi0Attach(card_.get());
}

Board::Board()
{
    chip::powerOn();
    chip::spi0Attach(nullptr);
}

Board::~Board()
{
    chip::spi0Attach(nullptr);
}

hostcard::SdCard& Board::card()
{
    if (!card_)
        throw std::logic_error("no card in the slot");
    return *card_;
}

void Board::swapImage(const std::filesystem::path& image)
{
    // Detach first: the assignment below destroys the old card, to which SPI0 was given a pointer.
    chip::spi0Attach(nullptr);
    card_ = std::make_unique<hostcard::SdCard>(image);
    chip::spi0Attach(card_.get());
}

} // namespace ts
