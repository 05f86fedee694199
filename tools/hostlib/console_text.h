/*
 * The command line and printed text in UTF-8, whatever the ANSI code page:
 * arguments come from the wide command line, and text goes to a console
 * through the wide console API (which shows every character, on Windows
 * and in a terminal under Wine alike) and to a pipe or a file as UTF-8
 * bytes, which is what scripts and Linux terminals read.
 */
#ifndef OVF_HOSTLIB_CONSOLE_TEXT_H
#define OVF_HOSTLIB_CONSOLE_TEXT_H

#include <stdio.h>

#include <string>
#include <vector>

/* The program's arguments (argv[0] first), each in UTF-8. */
std::vector<std::string> utf8Arguments();

/* Puts standard output and standard error that go to a pipe or a file in
 * binary mode, so that a line ends in LF alone (the C runtime's text mode
 * writes CR LF, which grep, awk and cut take as part of the line). A
 * console keeps its mode: text reaches it through the wide console API. */
void useLineFeedsOffConsole();

/* Writes UTF-8 text to stream (stdout or stderr, or any other FILE). */
void writeText(FILE *stream, const std::string &text);

/* printf into stream through writeText: the arguments of %s are UTF-8. */
void printText(FILE *stream, const char *format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));

#endif
