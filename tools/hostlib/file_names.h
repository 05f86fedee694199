/*
 * File names as flthost keeps them: UTF-8 text inside the program, wide
 * characters at every call into Windows, and for the module (whose entry
 * points take ANSI paths) a form that the ANSI code page can carry.
 */
#ifndef OVF_HOSTLIB_FILE_NAMES_H
#define OVF_HOSTLIB_FILE_NAMES_H

#include <windows.h>

#include <string>

/* Conversions between UTF-8 and UTF-16; text that is not valid UTF-8 comes
 * out with U+FFFD in place of the bad bytes. */
std::wstring wideFromUtf8(const std::string &text);
std::string utf8FromWide(const std::wstring &text);

/* A path that the module can open through its ANSI entry points (and that
 * reaches the file it names, see nameReachesItself): the path
 * itself when every character has a place in the ANSI code page, otherwise
 * its short (8.3) form, which exists only for a file that exists. False,
 * with one line in *error, when neither form fits (short names switched off
 * on that volume, or a folder without one). */
bool ansiPathForModule(const std::string &path, std::string *ansiPath, std::string *error);

/* True when every part of path that exists is spelt there exactly as in
 * path. Windows (and Wine) finds names without regard to letter case and
 * drops a dot or a space that ends a name, so "take2.ogg" can reach
 * "Take2.ogg" and "take1." reach "take1": another file than the one the
 * user named. False, with the cause in *error (no path in it), when a
 * part leads to an existing file or folder of another spelling, or when
 * the folder holds a name ending in a dot or a space exactly as given,
 * which Windows cannot reach at all, or when Windows would read it as
 * another name (colonProblem). Names with wildcard characters are left to
 * the caller. */
bool nameReachesItself(const std::string &path, std::string *error);

/* Why Windows would read path as something else than the file it spells,
 * or empty when it would not: a colon that makes "c:d.wav" the name d.wav
 * in drive C's current folder (drive-relative) or "a.wav:b" the stream b
 * of a.wav, where "c:\folder\a.wav" and "c:/a.wav" are whole paths,
 * taken as they are. The \\server\share, \\?\ and \\.\ forms are taken
 * as they are too. The text names no path. */
std::string colonProblem(const std::string &path);

/* The first character of path that Windows forbids in a file or folder
 * name (< > : " | ? *, or a control character), as a few words ("?",
 * "a tab"), or empty when there is none. The colon of a drive letter is
 * not looked at here (colonProblem). */
std::string forbiddenCharacterIn(const std::string &path);

/* True when path holds U+FFFD, the character that Wine (and this program,
 * reading the wide command line) puts in place of bytes that are not
 * UTF-8 and of a lone surrogate: such a name would be written under
 * another name than the one the user gave, one that two different names
 * share. */
bool holdsReplacementCharacter(const std::string &path);

/* True when the last part of path ends in a dot or a space: Windows would
 * create the file without them. */
bool endsInDotOrSpace(const std::string &path);

/* The folder part of path ("." when there is none), as written. */
std::string folderOfPath(const std::string &path);

/* The absolute form of path, as Windows resolves it; empty on failure. */
std::wstring fullPath(const std::string &path);

/* True when two paths name the same place, compared as Windows compares
 * names (absolute forms, letter case ignored). */
bool samePathName(const std::string &a, const std::string &b);

/* True when Windows reads path as a device (nul, con, aux, prn, com1..9,
 * lpt1..9, with or without an extension, in any folder, or \\.\...). */
bool namesDevice(const std::string &path);

/* What a Windows error code means for a file, in a few words ("no such
 * file", "in use by another program", ...). */
std::string fileErrorCause(DWORD code);

#endif
