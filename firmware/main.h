// The demo's commands and the globals they share.
#pragma once

#include "tovi.h"

extern ToviFileSystem tovi; // the one card every command mounts
extern ToviFile filer;      // handle for reading
extern ToviFile filew;      // handle for writing
extern euint8 buf[513];     // file data, plus room for a terminating zero after 512 bytes
extern DirList list;        // root-directory listing cursor
extern euint16 e;           // byte count of the last read

esint8 initcard(void);
void listrootdir(void);
void listfilecontent(void);
void append(void);
void benchmark(void);
