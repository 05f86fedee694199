/*
 * Redirects one import of a loaded module to a function of the test, and
 * puts it back. The module's import address table slot for DLL!function is
 * overwritten, so every call the module makes through that import goes to
 * the replacement; calls from anywhere else (the test itself, other DLLs)
 * are untouched. Used to make system calls such as WriteFile, ReadFile,
 * SetFilePointer or LocalAlloc fail at chosen points inside the module.
 *
 *   ImportPatch patch;
 *   ASSERT_TRUE(patchImport(module, "kernel32.dll", "WriteFile",
 *                           reinterpret_cast<void *>(&failingWriteFile), &patch));
 *   ... exercise the module ...
 *   restoreImport(&patch);   // also done by ScopedImportPatch's destructor
 *
 * The replacement must have the same signature and calling convention
 * (WINAPI for system calls); it may call patch.original to pass a call
 * through. Patching is not thread-safe: patch and restore while no other
 * thread calls into the module.
 */
#ifndef OVF_IMPORT_PATCH_H
#define OVF_IMPORT_PATCH_H

#include <windows.h>

struct ImportPatch {
  void **slot = nullptr;    /* the module's import address table entry */
  void *original = nullptr; /* what the slot held before: the real function */
};

/*
 * Finds the module's import of functionName from dllName (case-insensitive,
 * with or without ".dll") and points it at replacement. Imports by name are
 * found by name; when the module's name table is missing, the slot is found
 * by the address the real function has. Returns false, patching nothing,
 * when the module does not import that function.
 */
bool patchImport(HMODULE module, const char *dllName, const char *functionName, void *replacement,
                 ImportPatch *patch);

/* Puts the original function back; does nothing for a patch not in force. */
void restoreImport(ImportPatch *patch);

/* A patch undone when it goes out of scope. */
class ScopedImportPatch {
 public:
  ScopedImportPatch(HMODULE module, const char *dllName, const char *functionName,
                    void *replacement) {
    active_ = patchImport(module, dllName, functionName, replacement, &patch_);
  }
  ~ScopedImportPatch() { restoreImport(&patch_); }
  ScopedImportPatch(const ScopedImportPatch &) = delete;
  ScopedImportPatch &operator=(const ScopedImportPatch &) = delete;
  bool active() const { return active_; }
  void *original() const { return patch_.original; }

 private:
  ImportPatch patch_;
  bool active_ = false;
};

#endif
