// A device on SPI0 that records every byte it sees and answers from a counter.
#pragma once

#include <cstdint>
#include <vector>

#include "chip.h"

namespace ts
{

struct SpiRecorder final : chip::SpiDevice {
    struct Byte {
        std::uint8_t mosi;
        bool selected;
        std::uint32_t hz;
    };
    std::vector<Byte> seen;
    std::uint8_t reply = 0xFF; // the answer to the next byte
    std::uint8_t step = 0;     // added to the answer after each byte (0: always the same answer)

    std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t hz) override
    {
        seen.push_back({mosi, selected, hz});
        const std::uint8_t answer = reply;
        reply = static_cast<std::uint8_t>(reply + step);
        return answer;
    }
};

} // namespace ts
