// 8.3 short names: one character, one path component, the last component of a path.
#include "dir.h"
#include "file.h"
#include "plibc.h"

// Whether a character ends a path component.
static bool name_endsComponent(eint8 c)
{
    return c == '\0' || c == ' ' || c == '/';
}

// The character to store in an 8.3 name for one character of a path.
euint8 file_validateChar(euint8 c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<euint8>(c - 0x20);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
        return c;
    switch (c) {
    case ' ':
    case '-':
    case '_':
    case '~':
        return c;
    }
    // Everything else, bytes above 0x7E included, so that no name can start with 0xE5.
    return 'X';
}

// Converts the component at filename into its 8.3 form; returns where the next component
// starts, or null when the component is empty.
const eint8* file_normalToFatName(const eint8* filename, eint8* fatfilename)
{
    for (int i = 0; i < 11; i++)
        fatfilename[i] = ' ';
    if (!filename)
        return 0;

    const eint8* p = filename;
    if (*p == '.') {
        // "." and "..": whatever follows the dots up to the separator is not looked at.
        fatfilename[0] = '.';
        p++;
        if (*p == '.') {
            fatfilename[1] = '.';
            p++;
        }
    } else {
        if (name_endsComponent(*p))
            return 0; // an empty component
        // The base name fills bytes 0 to 7; the first dot moves on to the extension, bytes 8 to 10.
        int index = 0;
        int end = 8;
        for (; !name_endsComponent(*p); p++) {
            const euint8 c = static_cast<euint8>(*p);
            if (c == '.' && end == 8) {
                index = end;
                end = 11;
            } else if (index < end) {
                fatfilename[index++] = static_cast<eint8>(file_validateChar(c));
            }
        }
    }
    return *p == '\0' ? p : p + 1;
}

// 8.3 name of the last component of a path; 1 when the path has a component, else 0 with
// fatfilename all zero bytes.
esint8 dir_getFatFileName(const eint8* filename, eint8* fatfilename)
{
    eint8 scratch[11]; // each conversion fills all of it before it is copied
    memClr(fatfilename, 11);
    if (!filename)
        return 0;
    const eint8* p = filename;
    if (*p == '/')
        p++;
    esint8 found = 0;
    while ((p = file_normalToFatName(p, scratch)) != 0) {
        memCpy(scratch, fatfilename, 11);
        found = 1;
    }
    return found;
}
