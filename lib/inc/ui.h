// File removal.
#pragma once

#include "fs.h"
#include "types.h"

esint16 rmfile(FileSystem* fs, euint8* filename);
