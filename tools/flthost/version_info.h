/*
 * flthost --version: flthost's own version and package, and the version and
 * libvorbis vendor string of the module, read from the loaded module's
 * version resource.
 */
#ifndef FLTHOST_VERSION_INFO_H
#define FLTHOST_VERSION_INFO_H

#include <string>

/* Prints the versions; returns 0, or 1 when the module cannot be loaded or
 * has no version resource (flthost's own line is printed first either way). */
int printVersions(const std::string &modulePath);

#endif
