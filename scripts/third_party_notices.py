#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for what the link maps say was linked in.

    third_party_notices.py OUT NOTICES_DIR BUILD_DIR NAME=MAP...

Every archive member and object file named in a link map (ld -Map) is traced
to where it came from:
  - a library that scripts/setup.sh cross-built from a Debian source package
    (NOTICES_DIR/<package>/archives lists its archives; the same folder holds
    its Debian version, debian/copyright and upstream COPYING);
  - a file of an installed Debian package (the mingw-w64 runtime, GCC's
    libgcc and libstdc++): dpkg names the package, whose copyright file is in
    /usr/share/doc/<package>/copyright;
  - the project's own code under BUILD_DIR, which needs no notice.
Anything else is an error: a library nobody can name a licence for must not
ship. The output holds no build paths, so it is the same in every checkout.
"""
import os
import subprocess
import sys

MEMBER_SECTION = "Archive member included to satisfy reference by file (symbol)"


def linked_files(map_path):
    """Archives that gave members, and objects loaded whole, from one map."""
    files = set()
    in_members = False
    with open(map_path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line == MEMBER_SECTION:
                in_members = True
                continue
            if in_members and line and not line[0].isspace() and "(" in line:
                files.add(os.path.normpath(line[:line.index("(")]))
                continue
            if in_members and line and not line[0].isspace():
                in_members = False
            if line.startswith("LOAD ") and line.endswith(".o"):
                files.add(os.path.normpath(line[len("LOAD "):]))
    return files


def built_packages(notices_dir):
    """{archive file name: source package} for what setup.sh built."""
    owners = {}
    for package in sorted(os.listdir(notices_dir)):
        with open(os.path.join(notices_dir, package, "archives")) as archives:
            for archive in archives.read().split():
                owners[archive] = package
    return owners


def debian_owners(paths):
    """{path: installed Debian binary package} as dpkg tells it."""
    owners = {}
    if not paths:
        return owners
    result = subprocess.run(["dpkg-query", "-S", *sorted(paths)], capture_output=True, text=True)
    for line in result.stdout.splitlines():
        package, _, path = line.partition(": ")
        if path in paths:
            owners[path] = package.split(":")[0].split(",")[0]
    return owners


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read().rstrip() + "\n"


def dpkg_field(package, field):
    return subprocess.run(["dpkg-query", "-W", "-f=${" + field + "}", package],
                          capture_output=True, text=True, check=True).stdout.strip()


def main():
    out, notices_dir, build_dir = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])
    binaries = [argument.split("=", 1) for argument in sys.argv[4:]]
    built = built_packages(notices_dir)

    # (kind, name) -> {binary: set of linked file names}; kind "source" is a
    # package setup.sh built (name: the source package), kind "debian" the
    # copyright file of installed packages (several packages share one).
    uses = {}
    packages_of = {}
    unknown = []
    system_paths = {}
    for binary, map_path in binaries:
        for path in sorted(linked_files(map_path)):
            name = os.path.basename(path)
            real = os.path.realpath(path)
            if name in built and os.path.dirname(real).endswith(os.path.join("prefix", "lib")):
                uses.setdefault(("source", built[name]), {}).setdefault(binary, set()).add(name)
                continue
            if not os.path.isabs(path) or real.startswith(build_dir + os.sep):
                continue  # the project's own objects and libraries
            system_paths.setdefault(real, []).append((binary, name))
    owners = debian_owners(set(system_paths))
    for real, users in sorted(system_paths.items()):
        if real not in owners:
            unknown.extend("%s in %s" % (name, binary) for binary, name in users)
            continue
        copyright_file = os.path.realpath(
            os.path.join("/usr/share/doc", owners[real], "copyright"))
        packages_of.setdefault(copyright_file, set()).add(owners[real])
        for binary, name in users:
            uses.setdefault(("debian", copyright_file), {}).setdefault(binary, set()).add(name)
    if unknown:
        sys.exit("third_party_notices: no known origin for: " + ", ".join(sorted(unknown)))

    rule = "=" * 78 + "\n"
    parts = [
        "THIRD-PARTY NOTICES\n\n"
        "oggvorbis.flt and flthost.exe contain code of the libraries below,\n"
        "linked in statically. For each: where it comes from, what of it is\n"
        "linked into which file, and its copyright and licence texts as the\n"
        "Debian packages it was built from carry them.\n\n"
        "libgcc and libstdc++ are under the GNU GPL version 3 with the GCC\n"
        "Runtime Library Exception (its text is in their section); the exception\n"
        "allows distributing the programs built with them under terms of our\n"
        "choosing.\n"]
    # The libraries built from source first, in name order, then the runtime
    # in the order of its package names.
    def order(key):
        kind, name = key
        return (kind != "source", name if kind == "source" else sorted(packages_of[name])[0])

    for kind, package in sorted(uses, key=order):
        linked = uses[(kind, package)]
        where = "\n".join("  %s: %s" % (binary, ", ".join(sorted(linked[binary])))
                          for binary in sorted(linked))
        if kind == "source":
            folder = os.path.join(notices_dir, package)
            version = read(os.path.join(folder, "version")).strip()
            head = "%s %s (Debian source package, cross-built for this release)" % (
                package, version)
            texts = ["debian/copyright:\n\n" + read(os.path.join(folder, "copyright"))]
            if os.path.exists(os.path.join(folder, "COPYING")):
                texts.append("COPYING:\n\n" + read(os.path.join(folder, "COPYING")))
        else:
            heads = []
            for debian_package in sorted(packages_of[package]):
                heads.append("%s %s (Debian package, from source package %s)" % (
                    debian_package, dpkg_field(debian_package, "Version"),
                    dpkg_field(debian_package, "source:Package")))
            head = "\n".join(heads)
            texts = ["/usr/share/doc/%s/copyright:\n\n" % sorted(packages_of[package])[0] +
                     read(package)]
        parts.append(rule + head + "\n" + rule + "Linked in:\n" + where + "\n\n" +
                     "\n".join(texts))
    text = "\n".join(parts)
    with open(out + ".tmp", "w", encoding="utf-8", newline="\n") as output:
        output.write(text)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
