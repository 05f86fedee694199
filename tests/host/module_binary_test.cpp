/*
 * The built module as the host sees it: its export table, the calling
 * convention of every entry point, and the caller's floating-point state
 * across loading and calls. And the shipped files (module and flthost) as
 * Windows sees them: their imports, headers and version resources.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ovf_version.h"
#include "test_files.h"

extern "C" int32_t stdcallProbe(const void *function, const uint32_t *arguments, int32_t count,
                                int32_t misalignment, int32_t *bytesRemoved);

namespace {

struct ExportRow {
  const char *name;
  WORD ordinal;
  int argumentSlots;
};

const ExportRow exportTable[] = {
    {"QueryCoolFilter", 2, 1},         {"OpenFilterOutput", 3, 7},
    {"CloseFilterOutput", 4, 1},       {"WriteFilterOutput", 5, 3},
    {"OpenFilterInput", 6, 6},         {"CloseFilterInput", 7, 1},
    {"ReadFilterInput", 8, 3},         {"FilterUnderstandsFormat", 9, 1},
    {"GetSuggestedSampleType", 10, 3}, {"FilterGetOptions", 14, 6},
    {"FilterOptions", 15, 1},          {"FilterGetFileSize", 16, 1},
    {"FilterOptionsString", 17, 2},
};

const BYTE *imageBase(HMODULE module) { return reinterpret_cast<const BYTE *>(module); }

const IMAGE_NT_HEADERS32 *ntHeaders(HMODULE module) {
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  return reinterpret_cast<const IMAGE_NT_HEADERS32 *>(imageBase(module) + dos->e_lfanew);
}

const IMAGE_DATA_DIRECTORY &directory(HMODULE module, int index) {
  return ntHeaders(module)->OptionalHeader.DataDirectory[index];
}

class ModuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(builtModulePath());
    ASSERT_NE(nullptr, module_) << builtModulePath();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(ModuleFile, ExportsExactlyTheThirteenNamesAtTheirOrdinals) {
  const IMAGE_DATA_DIRECTORY &dir = directory(module_, IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  auto exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(imageBase(module_) + dir.VirtualAddress);
  EXPECT_EQ(2u, exports->Base) << "no ordinal 1";
  EXPECT_EQ(16u, exports->NumberOfFunctions) << "ordinals 2 to 17";
  ASSERT_EQ(13u, exports->NumberOfNames);

  auto functions =
      reinterpret_cast<const DWORD *>(imageBase(module_) + exports->AddressOfFunctions);
  auto names = reinterpret_cast<const DWORD *>(imageBase(module_) + exports->AddressOfNames);
  auto nameOrdinals =
      reinterpret_cast<const WORD *>(imageBase(module_) + exports->AddressOfNameOrdinals);

  std::map<std::string, WORD> exported;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const char *name = reinterpret_cast<const char *>(imageBase(module_) + names[i]);
    exported[name] = static_cast<WORD>(nameOrdinals[i] + exports->Base);
  }
  for (const ExportRow &row : exportTable) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(1u, exported.count(row.name)) << "missing or decorated";
    EXPECT_EQ(row.ordinal, exported[row.name]);
    FARPROC byName = GetProcAddress(module_, row.name);
    FARPROC byOrdinal = GetProcAddress(module_, MAKEINTRESOURCEA(row.ordinal));
    EXPECT_NE(nullptr, byName);
    EXPECT_EQ(byName, byOrdinal);
  }
  for (WORD empty : {11, 12, 13}) {
    EXPECT_EQ(0u, functions[empty - exports->Base]) << "ordinal " << empty;
    EXPECT_EQ(nullptr, GetProcAddress(module_, MAKEINTRESOURCEA(empty)));
  }
  EXPECT_EQ(nullptr, GetProcAddress(module_, MAKEINTRESOURCEA(1)));
  EXPECT_EQ(nullptr, GetProcAddress(module_, MAKEINTRESOURCEA(18)));
}

/*
 * What the shipped files may import. The oldest Windows they support is
 * Windows Vista: every function below is in its DLL since Vista or earlier
 * (most since Windows 2000 or XP). The newest are GetTickCount64, which
 * winpthreads calls (flthost's threads, and the module's once it has any),
 * and the slim reader/writer locks, condition variables and one-time
 * initialisation, which came with Vista. A function missing here fails the
 * test: find which Windows brought it before adding it. Among those that
 * must not be added as long as Vista is supported: GetActiveProcessorCount,
 * TryAcquireSRWLockExclusive and TryAcquireSRWLockShared (Windows 7),
 * WaitOnAddress, WakeByAddressSingle, WakeByAddressAll and
 * GetSystemTimePreciseAsFileTime (Windows 8), SetThreadDescription
 * (Windows 10). msvcrt.dll is the system's C runtime, whose functions below
 * are all in the one of Windows XP.
 */
struct SystemLibrary {
  const char *dll; /* in lower case */
  std::vector<std::string> functions;
};

const std::vector<SystemLibrary> &supportedImports() {
  static const std::vector<SystemLibrary> libraries = {
      {"kernel32.dll",
       {/* Files, memory, modules, errors, text. */
        "CloseHandle", "CreateDirectoryA", "CreateFileA", "DeleteFileA", "DuplicateHandle",
        "FlushFileBuffers", "FormatMessageA", "FreeLibrary", "GetConsoleMode", "GetFileAttributesA",
        "GetFileSize", "GetFileSizeEx", "GetFileType", "GetHandleInformation", "GetLastError",
        "GetModuleFileNameA", "GetModuleHandleA", "GetModuleHandleW", "GetProcAddress",
        "GetStdHandle", "LoadLibraryA", "LoadLibraryW", "LocalAlloc", "LocalFree", "ReadFile",
        "SetFilePointer", "SetFilePointerEx", "SetLastError", "VirtualProtect", "VirtualQuery",
        "WriteFile", "lstrcpynA", "IsDBCSLeadByteEx", "MultiByteToWideChar", "WideCharToMultiByte",
        "OutputDebugStringA",
        /* flthost's wide file names, safe saving and Ctrl-C (all XP or
           earlier but CompareStringOrdinal: Vista). */
        "CompareStringOrdinal", "CreateDirectoryW", "CreateFileW", "DeleteFileW", "GetACP",
        "GetCommandLineW", "GetDiskFreeSpaceExW", "GetFileAttributesW",
        "GetFileInformationByHandle", "GetFullPathNameW", "GetModuleFileNameW", "GetShortPathNameW",
        "MoveFileExW", "SetConsoleCtrlHandler", "WriteConsoleW",
        /* flthost: names as the folder spells them, and freeing the Linux
           name that Wine's kernel32 hands out (all Windows 95/NT). */
        "FindClose", "FindFirstFileW", "FindNextFileW", "GetProcessHeap", "HeapFree",
        /* flthost's standard streams for the module: named pipes and a
           temporary copy (all Windows NT 3.1). */
        "ConnectNamedPipe", "CreateNamedPipeA", "DisconnectNamedPipe", "GetTempFileNameW",
        "GetTempPathW",
        /* flthost's progress line: the console's width (Windows 2000). */
        "GetConsoleScreenBufferInfo",
        /* Processes, threads, exceptions (the C and C++ runtime, winpthreads). */
        "AddVectoredExceptionHandler", "CreateThread", "ExitThread", "GetCurrentProcess",
        /* The reader's and the writer's workers keep the module loaded while
           they run: XP. */
        "GetModuleHandleExA", "FreeLibraryAndExitThread",
        /* The reader's close cancels a worker's read in flight: Vista. */
        "CancelSynchronousIo", "GetCurrentProcessId", "GetCurrentThread", "GetCurrentThreadId",
        "GetExitCodeThread", "GetProcessAffinityMask", "GetStartupInfoA", "GetSystemInfo",
        "GetThreadContext", "GetThreadPriority", "IsDebuggerPresent", "OpenProcess",
        "RaiseException", "RemoveVectoredExceptionHandler", "ResumeThread",
        "SetProcessAffinityMask", "SetThreadContext", "SetThreadPriority",
        "SetUnhandledExceptionFilter", "SuspendThread", "SwitchToThread", "TlsAlloc", "TlsFree",
        "TlsGetValue", "TlsSetValue",
        /* Time. GetTickCount64: Vista. */
        "GetSystemTimeAsFileTime", "GetTickCount", "GetTickCount64", "QueryPerformanceCounter",
        "QueryPerformanceFrequency", "Sleep", "SleepEx",
        /* winpthreads' clocks, linked in with the timed wait of the progress
           line's thread (all Windows 2000; SetSystemTime only backs
           clock_settime, which flthost never calls). */
        "FileTimeToSystemTime", "GetProcessTimes", "GetSystemTimeAdjustment", "GetThreadTimes",
        "SetSystemTime",
        /* Synchronisation objects. */
        "CreateEventA", "CreateEventW", "CreateMutexA", "CreateMutexW", "CreateSemaphoreA",
        "CreateSemaphoreW", "DeleteCriticalSection", "EnterCriticalSection",
        "InitializeCriticalSection", "InitializeCriticalSectionAndSpinCount",
        "LeaveCriticalSection", "ReleaseMutex", "ReleaseSemaphore", "ResetEvent", "SetEvent",
        "TryEnterCriticalSection", "WaitForMultipleObjects", "WaitForSingleObject",
        "WaitForSingleObjectEx",
        /* Vista: slim reader/writer locks, condition variables, one-time
           initialisation. */
        "InitializeSRWLock", "AcquireSRWLockExclusive", "AcquireSRWLockShared",
        "ReleaseSRWLockExclusive", "ReleaseSRWLockShared", "InitializeConditionVariable",
        "SleepConditionVariableCS", "SleepConditionVariableSRW", "WakeConditionVariable",
        "WakeAllConditionVariable", "InitOnceExecuteOnce"}},
      {"user32.dll",
       {"DialogBoxParamA", "EndDialog", "GetDlgItem", "GetDlgItemInt", "SendDlgItemMessageA",
        /* The settings dialog's notices (Windows 95). */
        "MessageBoxA", "SendMessageA", "SetDlgItemInt", "SetDlgItemTextA", "wsprintfA",
        /* flthost settings: can a window be shown at all (Windows 2000)? */
        "CreateWindowExA", "DestroyWindow"}},
      {"comctl32.dll", {"InitCommonControlsEx"}},
      {"shell32.dll", {"CommandLineToArgvW"}},
      {"version.dll", {"GetFileVersionInfoA", "GetFileVersionInfoSizeA", "VerQueryValueA"}},
      {"msvcrt.dll",
       {/* Start-up and exit of the mingw-w64 runtime. */
        "__getmainargs", "__initenv", "__mb_cur_max", "__p__acmdln", "__p__commode", "__p__fmode",
        "__set_app_type", "__setusermatherr", "_amsg_exit", "_cexit", "_errno", "_initterm", "_iob",
        "_lock", "_onexit", "_unlock", "abort", "exit", "signal", "_beginthreadex", "_endthreadex",
        "_setjmp3", "longjmp",
        /* The C library. */
        "atan", "atoi", "calloc", "fclose", "ferror", "fflush", "fgetpos", "fopen", "fprintf",
        "fputc", "fputs", "fread", "free", "fseek", "fsetpos", "ftell", "fwrite", "islower",
        "isspace", "isupper", "localeconv", "malloc", "memchr", "memcmp", "memcpy", "memmove",
        "memset", "printf", "qsort", "realloc", "remove", "setlocale", "setvbuf", "strchr",
        "strcmp", "strcpy", "strerror", "strlen", "strncmp", "vfprintf", "wcslen", "_close",
        "_filelengthi64", "_fileno", "_read", "_strdup", "_stricmp", "_ultoa", "_fdopen",
        "_get_osfhandle", "_open_osfhandle", "_setmode", "_wfopen", "_wremove", "towupper",
        /* libFLAC's own file functions (its UTF-8 names on Windows), linked in
         * with its decoder although the module reads through callbacks. */
        "_fstat64", "_wchmod", "_wfreopen", "_wrename", "_wstat64", "_wunlink", "_wutime64", "feof",
        "fputws"}},
  };
  return libraries;
}

/* The import table of a 32-bit PE file as it is on disk. */
struct ImportTable {
  std::string error; /* empty when the file was read */
  /* Imported functions by DLL name in lower case; by ordinal as "#N". */
  std::map<std::string, std::vector<std::string>> functions;
  bool hasDelayImports = false;
  DWORD timeDateStamp = 0; /* of the file header */
  WORD subsystemMajor = 0; /* the Windows version the loader insists on */
  WORD subsystemMinor = 0;
};

/* File offset of an RVA, or 0 when no section holds it. */
size_t fileOffset(const std::vector<unsigned char> &file, const IMAGE_NT_HEADERS32 *nt, DWORD rva) {
  auto section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
    if (rva >= section->VirtualAddress && rva < section->VirtualAddress + size) {
      size_t offset = section->PointerToRawData + (rva - section->VirtualAddress);
      return offset < file.size() ? offset : 0;
    }
  }
  return 0;
}

ImportTable readImportTable(const std::string &path) {
  ImportTable table;
  std::vector<unsigned char> file = readWholeFile(path);
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) {
    table.error = "cannot read " + path;
    return table;
  }
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(file.data());
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
      file.size() < static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32)) {
    table.error = path + " is not a PE file";
    return table;
  }
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(file.data() + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    table.error = path + " is not a 32-bit PE file";
    return table;
  }
  table.timeDateStamp = nt->FileHeader.TimeDateStamp;
  table.subsystemMajor = nt->OptionalHeader.MajorSubsystemVersion;
  table.subsystemMinor = nt->OptionalHeader.MinorSubsystemVersion;
  table.hasDelayImports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress != 0;
  DWORD importRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
  size_t descriptorOffset = fileOffset(file, nt, importRva);
  if (importRva == 0 || descriptorOffset == 0) {
    table.error = path + " has no import table";
    return table;
  }
  for (; descriptorOffset + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= file.size();
       descriptorOffset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto descriptor =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(file.data() + descriptorOffset);
    if (descriptor->Name == 0) break;
    std::string dll(
        reinterpret_cast<const char *>(file.data() + fileOffset(file, nt, descriptor->Name)));
    std::transform(dll.begin(), dll.end(), dll.begin(), ::tolower);
    std::vector<std::string> &functions = table.functions[dll];
    DWORD thunks = descriptor->OriginalFirstThunk != 0 ? descriptor->OriginalFirstThunk
                                                       : descriptor->FirstThunk;
    for (size_t thunk = fileOffset(file, nt, thunks); thunk != 0 && thunk + 4 <= file.size();
         thunk += 4) {
      DWORD entry = *reinterpret_cast<const DWORD *>(file.data() + thunk);
      if (entry == 0) break;
      if (entry & IMAGE_ORDINAL_FLAG32) {
        functions.push_back("#" + std::to_string(entry & 0xFFFF));
        continue;
      }
      size_t byName = fileOffset(file, nt, entry);
      if (byName == 0) break;
      functions.push_back(reinterpret_cast<const char *>(file.data() + byName + 2));
    }
  }
  return table;
}

/* A shipped file: beside the built module, or in OVF_SHIPPED_DIR (a Windows
 * path) when that is set, to check a package's files. */
std::string shippedFilePath(const char *name) {
  const char *shipped = getenv("OVF_SHIPPED_DIR");
  if (shipped != nullptr && shipped[0] != '\0') return std::string(shipped) + "\\" + name;
  std::string module = builtModulePath();
  return module.substr(0, module.find_last_of("/\\") + 1) + name;
}

struct ShippedFile {
  const char *name;
  std::vector<std::string> dlls; /* the system DLLs it may import from */
};

TEST(ShippedFiles, ImportOnlyWhatEverySupportedWindowsHas) {
  /* The module needs nothing that the host has not loaded already. */
  const std::vector<ShippedFile> files = {
      {"oggvorbis.flt", {"kernel32.dll", "user32.dll", "msvcrt.dll"}},
      {"flthost.exe",
       {"kernel32.dll", "user32.dll", "msvcrt.dll", "comctl32.dll", "version.dll", "shell32.dll"}},
  };
  for (const ShippedFile &shipped : files) {
    std::string path = shippedFilePath(shipped.name);
    SCOPED_TRACE(path);
    ImportTable table = readImportTable(path);
    ASSERT_EQ("", table.error);
    EXPECT_FALSE(table.functions.empty());
    EXPECT_FALSE(table.hasDelayImports) << "delay-loaded imports escape this check";
    for (const auto &imported : table.functions) {
      const std::string &dll = imported.first;
      if (std::find(shipped.dlls.begin(), shipped.dlls.end(), dll) == shipped.dlls.end()) {
        ADD_FAILURE() << shipped.name << " imports " << dll;
        continue;
      }
      auto library = std::find_if(supportedImports().begin(), supportedImports().end(),
                                  [&](const SystemLibrary &l) { return dll == l.dll; });
      ASSERT_NE(supportedImports().end(), library) << dll;
      for (const std::string &function : imported.second) {
        EXPECT_NE(library->functions.end(),
                  std::find(library->functions.begin(), library->functions.end(), function))
            << shipped.name << " imports " << dll << "!" << function
            << ", which is not known to be in Windows Vista";
      }
    }
  }
}

TEST(ShippedFiles, CarryNoTimeStampAndLoadOnWindowsVista) {
  for (const char *name : {"oggvorbis.flt", "flthost.exe"}) {
    std::string path = shippedFilePath(name);
    SCOPED_TRACE(path);
    ImportTable table = readImportTable(path);
    ASSERT_EQ("", table.error);
    EXPECT_EQ(0u, table.timeDateStamp) << "a time stamp makes each build different";
    /* The loader refuses a file whose subsystem version is newer than the
       running Windows; Vista is 6.0. */
    EXPECT_LE(table.subsystemMajor * 100 + table.subsystemMinor, 600)
        << table.subsystemMajor << "." << table.subsystemMinor;
  }
}

/* One value of a version resource's US English, Unicode string block. */
std::string versionValue(std::vector<char> &resource, const char *key) {
  std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
  char *value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(resource.data(), query.c_str(), reinterpret_cast<void **>(&value), &length) ||
      value == nullptr) {
    return "(none)";
  }
  return value;
}

TEST(ShippedFiles, VersionResourcesGiveTheProjectsVersionAndCopyright) {
  for (const char *name : {"oggvorbis.flt", "flthost.exe"}) {
    std::string path = shippedFilePath(name);
    SCOPED_TRACE(path);
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
    ASSERT_NE(0u, size) << "no version resource";
    std::vector<char> resource(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, resource.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedLength = 0;
    ASSERT_TRUE(
        VerQueryValueA(resource.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedLength));
    EXPECT_EQ(static_cast<DWORD>(MAKELONG(OVF_VERSION_MINOR, OVF_VERSION_MAJOR)),
              fixed->dwFileVersionMS);
    EXPECT_EQ(static_cast<DWORD>(MAKELONG(0, OVF_VERSION_PATCH)), fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    EXPECT_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);
    EXPECT_EQ(OVF_FILE_VERSION_STRING, versionValue(resource, "FileVersion"));
    EXPECT_EQ(OVF_VERSION_STRING, versionValue(resource, "ProductVersion"));
    EXPECT_EQ(OVF_COPYRIGHT, versionValue(resource, "LegalCopyright"));
    EXPECT_EQ(name, versionValue(resource, "OriginalFilename"));
    EXPECT_NE("(none)", versionValue(resource, "FileDescription"));
  }
}

/* The floating-point control state of the calling thread. */
struct FloatingPointState {
  uint32_t mxcsr;
  uint16_t x87Control;
  bool operator==(const FloatingPointState &other) const {
    return mxcsr == other.mxcsr && x87Control == other.x87Control;
  }
};

FloatingPointState currentFloatingPointState() {
  FloatingPointState state;
  __asm__ volatile("stmxcsr %0" : "=m"(state.mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(state.x87Control));
  return state;
}

void setFloatingPointState(const FloatingPointState &state) {
  __asm__ volatile("ldmxcsr %0" : : "m"(state.mxcsr));
  __asm__ volatile("fldcw %0" : : "m"(state.x87Control));
}

std::ostream &operator<<(std::ostream &out, const FloatingPointState &state) {
  return out << std::hex << "MXCSR 0x" << state.mxcsr << ", x87 control 0x" << state.x87Control;
}

/*
 * Every entry point called through the probe, with the stack misaligned as
 * asked, in an order that gives each handle-taking call a live handle.
 * Records the bytes each call removed.
 */
class EntryPointCalls {
 public:
  EntryPointCalls(HMODULE module, const ScratchFolder &folder, int misalignment)
      : module_(module), folder_(folder), misalignment_(misalignment) {}

  std::map<std::string, int32_t> removed;
  bool writerAvailable = false;
  bool readerAvailable = false;

  void callAll() {
    std::vector<uint8_t> info(256, 0);
    call("QueryCoolFilter", {ptr(info.data())});
    int32_t rate = 0;
    uint16_t bits = 0, channels = 3;
    call("GetSuggestedSampleType", {ptr(&rate), ptr(&bits), ptr(&channels)});
    call("FilterOptions", {0});
    // No template 102 under this instance: the dialog cannot be created.
    call("FilterGetOptions", {0, ptr(GetModuleHandleA(nullptr)), 0, 0, 0, 2001});

    std::string oggPath = folder_.path("probe.ogg");
    int32_t chunk = 0;
    uint32_t writer =
        call("OpenFilterOutput", {ptr(oggPath.c_str()), 44100, 16, 2, 0, ptr(&chunk), 0});
    writerAvailable = writer != 0;
    if (writerAvailable) {
      std::vector<int16_t> samples(4096 * 2, 0);
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>((i * 37) % 2000);
      call("WriteFilterOutput",
           {writer, ptr(samples.data()), static_cast<uint32_t>(samples.size() * 2)});
      call("CloseFilterOutput", {writer});
    }
    call("FilterUnderstandsFormat", {ptr(oggPath.c_str())});

    uint16_t readBits = 0, readChannels = 0;
    int32_t readRate = 0, readChunk = 0;
    uint32_t reader = call("OpenFilterInput", {ptr(oggPath.c_str()), ptr(&readRate), ptr(&readBits),
                                               ptr(&readChannels), 0, ptr(&readChunk)});
    readerAvailable = reader != 0;
    if (readerAvailable) {
      std::vector<float> buffer(2048);
      call("ReadFilterInput", {reader, ptr(buffer.data()), 8192});
      call("FilterGetFileSize", {reader});
      std::vector<char> text(1024);
      call("FilterOptionsString", {reader, ptr(text.data())});
      call("CloseFilterInput", {reader});
    }
  }

 private:
  static uint32_t ptr(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  }

  uint32_t call(const char *name, std::vector<uint32_t> arguments) {
    FARPROC function = GetProcAddress(module_, name);
    EXPECT_NE(nullptr, function) << name;
    if (function == nullptr) return 0;
    int32_t bytesRemoved = -1;
    uint32_t result = static_cast<uint32_t>(
        stdcallProbe(reinterpret_cast<const void *>(function), arguments.data(),
                     static_cast<int32_t>(arguments.size()), misalignment_, &bytesRemoved));
    removed[name] = bytesRemoved;
    return result;
  }

  HMODULE module_;
  const ScratchFolder &folder_;
  int misalignment_;
};

class CallingConvention : public ::testing::TestWithParam<int> {};

TEST_P(CallingConvention, EveryEntryPointRemovesFourBytesPerArgument) {
  HMODULE module = LoadLibraryA(builtModulePath());
  ASSERT_NE(nullptr, module);
  ScratchFolder folder;
  EntryPointCalls calls(module, folder, GetParam());
  calls.callAll();
  for (const ExportRow &row : exportTable) {
    bool needsWriter =
        strstr(row.name, "FilterOutput") && strcmp(row.name, "OpenFilterOutput") != 0;
    bool needsReader =
        strcmp(row.name, "ReadFilterInput") == 0 || strcmp(row.name, "CloseFilterInput") == 0 ||
        strcmp(row.name, "FilterGetFileSize") == 0 || strcmp(row.name, "FilterOptionsString") == 0;
    if ((needsWriter && !calls.writerAvailable) || (needsReader && !calls.readerAvailable))
      continue;
    ASSERT_EQ(1u, calls.removed.count(row.name)) << row.name << " was not called";
    EXPECT_EQ(4 * row.argumentSlots, calls.removed[row.name]) << row.name;
  }
  EXPECT_TRUE(calls.writerAvailable) << "OpenFilterOutput refused a plain 16-bit stereo file";
  EXPECT_TRUE(calls.readerAvailable) << "OpenFilterInput refused the file just written";
  FreeLibrary(module);
}

// 0: the stack 16-byte aligned at the call; 4, 8, 12: aligned to 4 bytes only.
INSTANTIATE_TEST_SUITE_P(StackAlignment, CallingConvention, ::testing::Values(0, 4, 8, 12));

TEST(FloatingPointState, LoadingAndCallingTheModuleLeavesTheCallersStateAlone) {
  // Both the usual state and an unusual one (round toward zero, all
  // exceptions masked, x87 at 24-bit precision) must survive.
  const FloatingPointState states[] = {currentFloatingPointState(), {0x7F80u, 0x007Fu}};
  for (const FloatingPointState &before : states) {
    setFloatingPointState(before);
    HMODULE module = LoadLibraryA(builtModulePath());
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(before, currentFloatingPointState()) << "after loading";
    ScratchFolder folder;
    EntryPointCalls calls(module, folder, 4);
    calls.callAll();
    EXPECT_EQ(before, currentFloatingPointState()) << "after calling every entry point";
    FreeLibrary(module);
    EXPECT_EQ(before, currentFloatingPointState()) << "after unloading";
  }
}

} // namespace
