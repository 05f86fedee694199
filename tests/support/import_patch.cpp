#include "import_patch.h"

#include <string.h>

namespace {

/* "KERNEL32.dll" and "kernel32" name the same library. */
bool sameLibraryName(const char *imported, const char *wanted) {
  size_t importedLength = strlen(imported);
  size_t wantedLength = strlen(wanted);
  if (importedLength >= 4 && _stricmp(imported + importedLength - 4, ".dll") == 0)
    importedLength -= 4;
  if (wantedLength >= 4 && _stricmp(wanted + wantedLength - 4, ".dll") == 0) wantedLength -= 4;
  return importedLength == wantedLength && _strnicmp(imported, wanted, importedLength) == 0;
}

/* Points *slot at value, lifting the page protection for the write. */
bool writeSlot(void **slot, void *value) {
  DWORD oldProtection = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &oldProtection)) return false;
  *slot = value;
  // VirtualProtect fails without a place to store the previous protection, so the unneeded value
  // still gets a variable.
  DWORD unused = 0;
  VirtualProtect(slot, sizeof *slot, oldProtection, &unused);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
  return true;
}

/* The IAT slot of functionName within one import descriptor, or null. */
void **findSlot(const BYTE *base, const IMAGE_IMPORT_DESCRIPTOR *descriptor, const char *dllName,
                const char *functionName) {
  auto addresses =
      reinterpret_cast<IMAGE_THUNK_DATA *>(const_cast<BYTE *>(base) + descriptor->FirstThunk);
  if (descriptor->OriginalFirstThunk != 0) {
    auto names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + descriptor->OriginalFirstThunk);
    for (int i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
      auto byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names[i].u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char *>(byName->Name), functionName) == 0)
        return reinterpret_cast<void **>(&addresses[i].u1.Function);
    }
    return nullptr;
  }
  /* No name table: find the slot by the address the loader put there. */
  HMODULE library = GetModuleHandleA(dllName);
  void *real = library ? reinterpret_cast<void *>(GetProcAddress(library, functionName)) : nullptr;
  if (real == nullptr) return nullptr;
  for (int i = 0; addresses[i].u1.Function != 0; ++i) {
    if (reinterpret_cast<void *>(addresses[i].u1.Function) == real)
      return reinterpret_cast<void **>(&addresses[i].u1.Function);
  }
  return nullptr;
}

} // namespace

bool patchImport(HMODULE module, const char *dllName, const char *functionName, void *replacement,
                 ImportPatch *patch) {
  *patch = ImportPatch();
  if (module == nullptr) return false;
  const BYTE *base = reinterpret_cast<const BYTE *>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  auto descriptor =
      reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
  for (; descriptor->Name != 0; ++descriptor) {
    if (!sameLibraryName(reinterpret_cast<const char *>(base + descriptor->Name), dllName))
      continue;
    void **slot = findSlot(base, descriptor, dllName, functionName);
    if (slot == nullptr) continue;
    void *original = *slot;
    if (!writeSlot(slot, replacement)) return false;
    patch->slot = slot;
    patch->original = original;
    return true;
  }
  return false;
}

void restoreImport(ImportPatch *patch) {
  if (patch->slot == nullptr) return;
  writeSlot(patch->slot, patch->original);
  *patch = ImportPatch();
}
