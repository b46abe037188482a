// Little-endian field access: the board's build compiles the accessors of extract.h here, once,
// as calls (see there).
#define EX_DEFINE_ACCESSORS
#include "extract.h"
