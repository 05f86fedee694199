/*
 * The Unix side of a file under Wine on Linux: its permission bits and
 * owner, for which Win32 has no words. Wine gives a file that replaces
 * another by a rename its own new mode (0666 less the umask) and the
 * running user as owner, and keeps neither through ReplaceFileW; so
 * flthost reads them from the file it replaces and sets them on its new
 * file before the rename. Win32 cannot reach them, so they are read and set
 * through the Linux system calls themselves. On Windows, and anywhere the
 * path has no Unix name, these do nothing and say so.
 */
#ifndef OVF_HOSTLIB_UNIX_OWNERSHIP_H
#define OVF_HOSTLIB_UNIX_OWNERSHIP_H

#include <stdint.h>

#include <string>

/* Who may do what with a file, as Linux keeps it. */
struct UnixOwnership {
  uint32_t mode = 0;  /* permission bits (07777 of st_mode) */
  uint32_t owner = 0; /* user id */
  uint32_t group = 0; /* group id */
};

/* Reads the ownership of the file at path (UTF-8, a Windows or Linux
 * form). False when not running under Wine on Linux, or when the file
 * cannot be reached. */
bool readUnixOwnership(const std::string &path, UnixOwnership *ownership);

/* Gives the file at path that owner and group where the process may (a
 * process that is not root keeps its own), then those permission bits.
 * False when the bits could not be set. */
bool applyUnixOwnership(const std::string &path, const UnixOwnership &ownership);

/* What kind of file a path names on the Linux side, asked without
 * opening it: opening a FIFO, even for a moment, lets its writer start and
 * loses what it wrote when the handle closes. */
enum UnixFileKind {
  unixKindUnknown, /* not under Wine on Linux, or no Unix name to ask */
  unixStream,      /* a FIFO, a socket or a character device: read as a stream */
  unixNotStream    /* a regular file, a folder, a block device, or nothing there */
};
UnixFileKind unixFileKindOf(const std::string &path);

#endif
