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

/* One argument of a command line as an option: "--name=value" splits at
 * its first '='; any other argument is the name alone. */
struct OptionArgument {
  std::string name;
  std::string value;     /* after the '=' */
  bool hasValue = false; /* there was an '=' */
};
OptionArgument splitOptionArgument(const char *arg);

/* The value of an option that takes one: from "--name=V", or else the
 * next argument (*index moves past it). False, after printing
 * "COMMAND: NAME needs a value", when there is none. */
bool takeOptionValue(const char *command, const OptionArgument &option, int argc, char **argv,
                     int *index, std::string *value);

/* After a batch of total files of which some failed, on standard error:
 * "COMMAND: 3 of 40 failed". Nothing for a single file or when all went
 * well (the lines of the files and the exit status say so). */
void printBatchSummary(const char *command, int failures, int total);

/* "1 channel", "2 channels". */
std::string channelCountText(int channels);

#endif
