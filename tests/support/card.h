// A chip with an SD card model on SPI0, ready for the library, and the diagnostics it prints.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sd_card.h"

struct ToviFileSystem;

namespace ts
{

// Everything the diagnostic printer sent since the last take().
class Diagnostics
{
  public:
    Diagnostics();  // installs itself as the printer's sink
    ~Diagnostics(); // removes the sink
    std::string take();
    const std::string& text() const;
};

// Powers the chip on and plugs a card over the image onto SPI0 (or no card at all).
class Board
{
  public:
    explicit Board(const std::filesystem::path& image);                            // a card over this image
    Board(const std::filesystem::path& image, const hostcard::CardKindSize& card); // of this kind and size
    Board();                                                                       // no card in the slot
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    hostcard::SdCard& card(); // only with a card
    bool hasCard() const { return card_ != nullptr; }
    void swapImage(const std::filesystem::path& image); // another card in the slot

  private:
    std::unique_ptr<hostcard::SdCard> card_;
};

} // namespace ts
