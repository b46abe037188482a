// The options every fuzz target answers itself, ahead of libFuzzer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

// Before libFuzzer reads its own options ("-name=value"): --help, and any other "--" option,
// which libFuzzer would pass over to start a search that never ends.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* self = (*argv)[0];
    for (int i = 1; i < *argc; i++) {
        const char* a = (*argv)[i];
        if (std::strncmp(a, "--", 2) != 0)
            continue;
        const bool help = std::strcmp(a, "--help") == 0;
        std::FILE* out = help ? stdout : stderr;
        if (!help)
            std::fprintf(stderr, "%s: unknown option %s\n", self, a);
        std::fprintf(out,
                     "usage: %s [-name=value ...] [CORPUS_DIR ... | INPUT ...]\n%s\n"
                     "Inputs given as files run once each; folders are a corpus to search from (the first\n"
                     "takes new inputs). Options are libFuzzer's (-help=1 lists them); TOVI_FUZZ_TRACE=1\n"
                     "prints what each input does, TOVI_FUZZ_BASES names the folder of base images.\n",
                     self, fuzz::kTargetAbout);
        std::exit(help ? 0 : 2);
    }
    fuzz::bases(); // a missing base image is reported before any input runs
    return 0;
}
