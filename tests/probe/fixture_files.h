/* The generated fixtures of the probe tests (see make_fixtures.py). */
#ifndef OVF_PROBE_FIXTURE_FILES_H
#define OVF_PROBE_FIXTURE_FILES_H

#include <string>
#include <vector>

#include "test_files.h"

/* The names of every fixture file, without the side files that hold
 * answers about them (NAME.description, NAME.size, NAME.front). */
std::vector<std::string> fixtureNames();

/* Windows path of a fixture by its file name. */
std::string fixturePath(const std::string &name);

/* A private copy of a fixture in scratch, for tests that hold files open
 * or need them unheld: test programs run side by side share the fixtures.
 * Returns its path, or "" when the copy failed. */
std::string scratchCopy(const ScratchFolder &scratch, const std::string &name);

/* The whole of a fixture's side file NAME.SUFFIX as text ("" if missing). */
std::string fixtureText(const std::string &name, const std::string &suffix);

/* The expected decoded size from NAME.size; -1 if there is none. */
long long expectedSize(const std::string &name);

/* True when nobody holds the file: an exclusive open of it succeeds. */
bool nothingHoldsFile(const std::string &path);

#endif
