/* Pieces of the command line that several flthost commands share. */
#ifndef FLTHOST_COMMAND_LINE_H
#define FLTHOST_COMMAND_LINE_H

#include <stdint.h>

#include <string>

/* The most jobs -j accepts. */
enum { maxParallelJobs = 256 };

/* Reads text as a decimal or 0x-hexadecimal number; false unless it is a
 * whole number from 0 to 2^32 - 1 with nothing after it. */
bool parseUnsignedNumber(const char *text, uint32_t *value);

/* DIR/name-of-input-without-its-extension plus extension (".ogg"), with the
 * separator the user wrote (the folder's, else the input's, else '/'), so
 * that the path is printed as the user would write it. */
std::string outputPathIn(const std::string &folder, const std::string &input,
                         const char *extension);

#endif
