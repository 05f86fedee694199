/*
 * The built module as the host sees it: its export and import tables, the
 * calling convention of every entry point, and the caller's floating-point
 * state across loading and calls.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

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
    {"QueryCoolFilter", 2, 1},   {"OpenFilterOutput", 3, 7},        {"CloseFilterOutput", 4, 1},
    {"WriteFilterOutput", 5, 3}, {"OpenFilterInput", 6, 6},         {"CloseFilterInput", 7, 1},
    {"ReadFilterInput", 8, 3},   {"FilterUnderstandsFormat", 9, 1}, {"GetSuggestedSampleType", 10, 3},
    {"FilterGetOptions", 14, 6}, {"FilterOptions", 15, 1},          {"FilterGetFileSize", 16, 1},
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
  auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(imageBase(module_) + dir.VirtualAddress);
  EXPECT_EQ(2u, exports->Base) << "no ordinal 1";
  EXPECT_EQ(16u, exports->NumberOfFunctions) << "ordinals 2 to 17";
  ASSERT_EQ(13u, exports->NumberOfNames);

  auto functions = reinterpret_cast<const DWORD *>(imageBase(module_) + exports->AddressOfFunctions);
  auto names = reinterpret_cast<const DWORD *>(imageBase(module_) + exports->AddressOfNames);
  auto nameOrdinals = reinterpret_cast<const WORD *>(imageBase(module_) + exports->AddressOfNameOrdinals);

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

TEST_F(ModuleFile, ImportsOnlyWindowsSystemLibraries) {
  const std::vector<std::string> allowed = {"kernel32.dll", "user32.dll", "msvcrt.dll"};
  const IMAGE_DATA_DIRECTORY &dir = directory(module_, IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  auto descriptor =
      reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(imageBase(module_) + dir.VirtualAddress);
  int count = 0;
  for (; descriptor->Name != 0; ++descriptor, ++count) {
    std::string name = reinterpret_cast<const char *>(imageBase(module_) + descriptor->Name);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), name))
        << "the module imports " << name;
  }
  EXPECT_GT(count, 0);
  EXPECT_EQ(0u, directory(module_, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress);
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
    uint32_t writer = call("OpenFilterOutput", {ptr(oggPath.c_str()), 44100, 16, 2, 0, ptr(&chunk), 0});
    writerAvailable = writer != 0;
    if (writerAvailable) {
      std::vector<int16_t> samples(4096 * 2, 0);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 2000);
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
  static uint32_t ptr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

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
    bool needsWriter = strstr(row.name, "FilterOutput") && strcmp(row.name, "OpenFilterOutput") != 0;
    bool needsReader = strcmp(row.name, "ReadFilterInput") == 0 ||
                       strcmp(row.name, "CloseFilterInput") == 0 ||
                       strcmp(row.name, "FilterGetFileSize") == 0 ||
                       strcmp(row.name, "FilterOptionsString") == 0;
    if ((needsWriter && !calls.writerAvailable) || (needsReader && !calls.readerAvailable)) continue;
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
