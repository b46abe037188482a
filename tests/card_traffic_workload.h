// The card-traffic workload: a fixed sequence of file calls whose card traffic the card-traffic
// and wire-trace tests hold against references, on a fixed set of layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "files_judge.h"
#include "layout.h"
#include "mounted.h"

namespace ts
{

inline const Layout kTrafficLayouts[] = {
    {"Fat12", Fat::F12, 2048, 1, false},      {"Fat12Partitioned", Fat::F12, 2048, 4, true},
    {"Fat16", Fat::F16, 16 * 1024, 1, false}, {"Fat16Cluster4", Fat::F16, 32 * 1024, 4, false},
    {"Fat32", Fat::F32, 34 * 1024, 1, false}, {"Fat32Partitioned", Fat::F32, 140 * 1024, 4, true},
};

// A reference file of the workload's traffic. With TOVI_UPDATE_REFERENCE=1 it is rewritten as
// `text` and nothing is returned: the run only records. Otherwise its text; nothing, with a
// failure, when it is missing.
inline std::optional<std::string> trafficReference(const std::filesystem::path& ref, const std::string& text)
{
    const char* update = std::getenv("TOVI_UPDATE_REFERENCE");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(ref.parent_path());
        std::ofstream(ref, std::ios::binary | std::ios::trunc) << text;
        std::printf("rewrote %s\n", ref.c_str());
        return std::nullopt;
    }
    std::ifstream in(ref, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "no reference " << ref << "; make one with TOVI_UPDATE_REFERENCE=1";
        return std::nullopt;
    }
    std::stringstream want;
    want << in.rdbuf();
    return want.str();
}

// Writes `data` in calls of `chunk` bytes; false at the first short write.
inline bool writeAll(File* f, const std::string& data, std::size_t chunk)
{
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::string part = data.substr(at, chunk);
        if (file_write(f, static_cast<euint32>(part.size()), reinterpret_cast<euint8*>(part.data())) !=
            part.size())
            return false;
    }
    return true;
}

inline std::string readAt(File* f, euint32 pos, euint32 size)
{
    std::string got(size, '\0');
    if (file_setpos(f, pos) != 0)
        return "setpos failed";
    got.resize(file_read(f, size, reinterpret_cast<euint8*>(got.data())));
    return got;
}

// Runs the workload on the mounted card up to its unmount, which is the caller's; `step` is told
// where each step begins. Fails the test (fatally) when a call does not do what it should.
inline void runTrafficWorkload(Mounted& m, const std::function<void(const std::string&)>& step)
{
    const std::string a = files::pattern(4600, 1), b = files::pattern(1300, 2),
                      more = files::pattern(2500, 3);
    File f{};

    step("create A.TXT, 4600 bytes in 100-byte writes");
    ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'w'), 0);
    ASSERT_TRUE(writeAll(&f, a, 100));
    ASSERT_EQ(file_fclose(&f), 0);

    step("create B.TXT, 1300 bytes in 100-byte writes");
    ASSERT_EQ(files::fopen(&f, m.fs(), "B.TXT", 'w'), 0);
    ASSERT_TRUE(writeAll(&f, b, 100));
    ASSERT_EQ(file_fclose(&f), 0);

    step("append 2500 bytes to A.TXT in 100-byte writes");
    ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'a'), 0);
    ASSERT_TRUE(writeAll(&f, more, 100));
    ASSERT_EQ(file_fclose(&f), 0);

    step("create C.TXT, 200000 bytes in 100-byte writes: its chain crosses FAT sectors");
    const std::string c = files::pattern(200000, 4);
    ASSERT_EQ(files::fopen(&f, m.fs(), "C.TXT", 'w'), 0);
    ASSERT_TRUE(writeAll(&f, c, 100));
    ASSERT_EQ(file_fclose(&f), 0);

    step("read A.TXT at odd offsets");
    const std::string whole = a + more;
    ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'r'), 0);
    for (euint32 pos : {1u, 511u, 513u, 2047u, 2049u, 4599u, 5001u, 7099u, 333u}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(readAt(&f, pos, 100), whole.substr(pos, 100));
    }
    ASSERT_EQ(file_fclose(&f), 0);

    step("read B.TXT through in 77-byte reads");
    ASSERT_EQ(files::fopen(&f, m.fs(), "B.TXT", 'r'), 0);
    std::string back;
    for (;;) {
        std::string part(77, '\0');
        const euint32 n = file_read(&f, 77, reinterpret_cast<euint8*>(part.data()));
        if (n == 0)
            break;
        back += part.substr(0, n);
    }
    EXPECT_EQ(back, b);
    ASSERT_EQ(file_fclose(&f), 0);

    step("remove B.TXT");
    std::string name = "B.TXT";
    ASSERT_EQ(rmfile(m.fs(), reinterpret_cast<euint8*>(name.data())), 0);

    step("unmount");
}

} // namespace ts
