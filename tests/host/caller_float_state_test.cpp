/*
 * The caller's floating-point environment, x87 and SSE, across every entry
 * point that computes: whatever control words the host keeps and whatever
 * flags it has raised or left pending, the module gives the same bytes as
 * under the default environment, never traps, and hands back exactly the
 * caller's x87 control and status words and MXCSR.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture_files.h"
#include "floor0_stream.h"
#include "import_patch.h"
#include "test_files.h"

namespace {

/* The x87 environment as fnstenv stores it with 32-bit operands. */
struct X87Environment {
  uint16_t control, unused0;
  uint16_t status, unused1;
  uint16_t tags, unused2;
  uint32_t instructionPointer;
  uint32_t codeSelectorAndOpcode;
  uint32_t operandPointer;
  uint32_t operandSelector;
};

/* What a host keeps in its thread when it calls the module. */
struct CallerState {
  const char *what;
  uint16_t x87Control;
  uint16_t x87Status; /* exception flags the host has raised or left pending */
  uint32_t mxcsr;
};

/* The default of both units: every exception masked, round to nearest,
 * 64-bit x87 precision. The reference outputs are made under it. */
const CallerState moduleDefault = {"the default", 0x037F, 0x0000, 0x1F80};

/* x87 0x1332: invalid operation, zero divide and overflow unmasked, as some
 * runtimes keep it; 0x027F: 53-bit precision, the Windows default; 0x007F:
 * 24-bit precision, as graphics libraries set it; 0x0F7F: round toward
 * zero. Status 0x0020: the precision flag the host already raised, which
 * must survive; 0x8084: a zero divide left pending under an unmasked
 * control word, which must neither trap inside the module nor be lost.
 * MXCSR 0x1900: the same three exceptions unmasked; 0x7F80 and 0xFF80:
 * round toward zero, the second with flush-to-zero. */
const CallerState callerStates[] = {
    {"exceptions unmasked", 0x1332, 0x0000, 0x1F80},
    {"exceptions unmasked in both units", 0x1332, 0x0000, 0x1900},
    {"exceptions unmasked, precision flag raised", 0x1332, 0x0020, 0xFF80},
    {"exceptions unmasked, zero divide pending", 0x1332, 0x8084, 0x1900},
    {"53-bit precision", 0x027F, 0x0020, 0x1F80},
    {"24-bit precision", 0x007F, 0x0000, 0x1F80},
    {"24-bit precision, SSE round toward zero and flush-to-zero", 0x007F, 0x0020, 0xFF80},
    {"round toward zero", 0x0F7F, 0x0000, 0x1F80},
    {"round toward zero in both units", 0x0F7F, 0x0020, 0x7F80},
    {"24-bit precision, round toward zero, exceptions unmasked", 0x1C32, 0x0000, 0x1900},
};

/* The environment of the test program itself, restored after every call. */
X87Environment programX87;
uint32_t programMxcsr = 0;

void keepProgramState() {
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(programX87));
  __asm__ volatile("stmxcsr %0" : "=m"(programMxcsr));
}

/* What the caller holds, read without waiting, so that a pending exception
 * does not trap here. */
struct HeldState {
  uint16_t x87Control;
  uint16_t x87Status;
  uint32_t mxcsr;
  bool operator==(const HeldState &other) const {
    return x87Control == other.x87Control && x87Status == other.x87Status && mxcsr == other.mxcsr;
  }
};

std::ostream &operator<<(std::ostream &out, const HeldState &state) {
  return out << std::hex << "x87 control 0x" << state.x87Control << ", status 0x" << state.x87Status
             << ", MXCSR 0x" << state.mxcsr;
}

HeldState heldState() {
  X87Environment environment;
  HeldState held;
  /* fnstenv masks every exception; fldenv puts the environment back. */
  __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment) : : "memory");
  __asm__ volatile("stmxcsr %0" : "=m"(held.mxcsr) : : "memory");
  held.x87Control = environment.control;
  held.x87Status = environment.status;
  return held;
}

/* Loads state into both units; returns what they then hold (the x87 unit
 * reads its reserved control bit 6 back as 1: 0x1332 is held as 0x1372). */
HeldState enterCallerState(const CallerState &state) {
  X87Environment environment = programX87;
  environment.control = state.x87Control;
  environment.status = state.x87Status;
  __asm__ volatile("fldenv %0" : : "m"(environment) : "memory");
  __asm__ volatile("ldmxcsr %0" : : "m"(state.mxcsr) : "memory");
  return heldState();
}

/* fnclex first: fldenv would trap on a pending exception handed back. */
void restoreProgramState() {
  __asm__ volatile("fnclex\n\tfldenv %0" : : "m"(programX87) : "memory");
  __asm__ volatile("ldmxcsr %0" : : "m"(programMxcsr) : "memory");
}

/* Runs one entry-point call under state and checks that the caller holds
 * exactly what it held before. */
template <typename Call>
auto underCallerState(const CallerState &state, const char *call, Call makeCall)
    -> decltype(makeCall()) {
  const HeldState before = enterCallerState(state);
  auto result = makeCall();
  const HeldState after = heldState();
  restoreProgramState();
  EXPECT_EQ(before, after) << "after " << call;
  return result;
}

/* The serial number comes from GetTickCount: fixed, so files compare whole. */
DWORD WINAPI fixedTickCount() { return 0x5EED; }

/* A second of a music-like 16-bit stereo signal at 44.1 kHz. */
std::vector<int16_t> musicLikeSecond() {
  const int frames = 44100;
  const double pi = 3.14159265358979;
  std::vector<int16_t> samples(frames * 2);
  for (int i = 0; i < frames; ++i) {
    double t = i / 44100.0;
    double sinceNote = fmod(t, 0.25);
    for (int c = 0; c < 2; ++c) {
      double v = 0.2 * sin(2 * pi * 220 * t + c) +
                 0.3 * sin(2 * pi * (330 + 110 * c) * sinceNote) * exp(-sinceNote / 0.1);
      samples[i * 2 + c] = static_cast<int16_t>(lrint(v * 32767.0));
    }
  }
  return samples;
}

/* The largest magnitude among the floats of a decoded stream. */
float peakOf(const std::vector<unsigned char> &decoded) {
  float peak = 0.0f;
  for (size_t at = 0; at + 4 <= decoded.size(); at += 4) {
    float value;
    memcpy(&value, &decoded[at], 4);
    peak = fabsf(value) > peak ? fabsf(value) : peak;
  }
  return peak;
}

/* Every operation's output under one state. */
struct Outputs {
  std::vector<unsigned char> encoded;
  std::vector<unsigned char> decodedFloor1;
  std::vector<unsigned char> decodedFloor0;
  int32_t probe = -1;
  int32_t size = -1;
  /* Ogg Opus and FLAC in Ogg (libopus picks its SSE paths at run time):
   * decoded bytes, probe and size of each file of otherFormats. */
  std::vector<std::vector<unsigned char>> decodedOthers;
  std::vector<int32_t> probeOthers;
  std::vector<int32_t> sizeOthers;
};

std::vector<unsigned char> decodeUnder(const FilterModule &module, const CallerState &state,
                                       const std::string &path) {
  int32_t rate = 0, chunk = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = underCallerState(state, "OpenFilterInput", [&] {
    return module.openFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  });
  EXPECT_NE(nullptr, reader) << path;
  if (reader == nullptr) return {};
  std::vector<unsigned char> decoded;
  std::vector<unsigned char> buffer(8192);
  for (;;) {
    int32_t got = underCallerState(state, "ReadFilterInput", [&] {
      return module.readFilterInput(reader, buffer.data(), static_cast<int32_t>(buffer.size()));
    });
    if (got <= 0) break;
    decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + got);
    if (got < static_cast<int32_t>(buffer.size())) break;
  }
  underCallerState(state, "CloseFilterInput", [&] { return module.closeFilterInput(reader); });
  return decoded;
}

Outputs everyOperationUnder(const FilterModule &module, const ScratchFolder &folder,
                            const CallerState &state, const std::vector<int16_t> &samples,
                            const std::string &floor0Path,
                            const std::vector<std::string> &otherFormats) {
  Outputs outputs;
  std::string path = folder.path("encoded.ogg");
  int32_t chunk = 0;
  OggWriter *writer = underCallerState(state, "OpenFilterOutput", [&] {
    return module.openFilterOutput(path.c_str(), 44100, 16, 2, 0, &chunk, 0);
  });
  EXPECT_NE(nullptr, writer);
  if (writer == nullptr) return outputs;
  const int32_t bytes = static_cast<int32_t>(samples.size() * sizeof samples[0]);
  for (int32_t at = 0; at < bytes; at += chunk) {
    int32_t count = bytes - at < chunk ? bytes - at : chunk;
    underCallerState(state, "WriteFilterOutput", [&] {
      return module.writeFilterOutput(writer, reinterpret_cast<const char *>(samples.data()) + at,
                                      count);
    });
  }
  underCallerState(state, "CloseFilterOutput", [&] { return module.closeFilterOutput(writer); });
  outputs.encoded = readWholeFile(path);

  outputs.decodedFloor1 = decodeUnder(module, state, path);
  outputs.decodedFloor0 = decodeUnder(module, state, floor0Path);

  outputs.probe = underCallerState(state, "FilterUnderstandsFormat",
                                   [&] { return module.filterUnderstandsFormat(path.c_str()); });
  int32_t rate = 0;
  uint16_t bits = 0, channels = 0;
  OggReader *reader = module.openFilterInput(path.c_str(), &rate, &bits, &channels, 0, &chunk);
  EXPECT_NE(nullptr, reader);
  if (reader != nullptr) {
    outputs.size = underCallerState(state, "FilterGetFileSize",
                                    [&] { return module.filterGetFileSize(reader); });
    module.closeFilterInput(reader);
  }
  for (const std::string &other : otherFormats) {
    outputs.decodedOthers.push_back(decodeUnder(module, state, other));
    outputs.probeOthers.push_back(underCallerState(state, "FilterUnderstandsFormat", [&] {
      return module.filterUnderstandsFormat(other.c_str());
    }));
    OggReader *opened = module.openFilterInput(other.c_str(), &rate, &bits, &channels, 0, &chunk);
    EXPECT_NE(nullptr, opened) << other;
    outputs.sizeOthers.push_back(
        opened == nullptr ? -1 : underCallerState(state, "FilterGetFileSize", [&] {
          return module.filterGetFileSize(opened);
        }));
    if (opened != nullptr) module.closeFilterInput(opened);
  }
  return outputs;
}

TEST(CallerFloatState, EveryOperationGivesTheDefaultBytesAndHandsTheCallersStateBack) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  ScopedImportPatch tick(module->library, "kernel32.dll", "GetTickCount",
                         reinterpret_cast<void *>(&fixedTickCount));
  ASSERT_TRUE(tick.active());
  keepProgramState();
  ScratchFolder folder;
  const std::vector<int16_t> samples = musicLikeSecond();
  // Floor 0 computes its curve with cos and exp on every block.
  const std::string floor0Path = folder.path("floor0.ogg");
  ASSERT_TRUE(writeWholeFile(floor0Path, floor0Stream(345)));

  const std::vector<std::string> otherFormats = {scratchCopy(folder, "opus.opus"),
                                                 scratchCopy(folder, "flac24.oga")};
  const Outputs reference =
      everyOperationUnder(*module, folder, moduleDefault, samples, floor0Path, otherFormats);
  for (size_t i = 0; i < otherFormats.size(); ++i) {
    EXPECT_EQ(1, reference.probeOthers[i]) << otherFormats[i];
    EXPECT_EQ(expectedSize(i == 0 ? "opus.opus" : "flac24.oga"), reference.sizeOthers[i]);
    EXPECT_EQ(static_cast<size_t>(reference.sizeOthers[i]), reference.decodedOthers[i].size());
  }
  ASSERT_GT(reference.encoded.size(), 4000u);
  ASSERT_EQ(44100u * 2 * 4, reference.decodedFloor1.size());
  EXPECT_EQ(1, reference.probe);
  EXPECT_EQ(44100 * 2 * 4, reference.size);
  ASSERT_EQ(344u * 128 * 4, reference.decodedFloor0.size());
  EXPECT_GT(peakOf(reference.decodedFloor0), 0.01f * 32768.0f)
      << "the floor-0 stream decodes to silence";

  for (const CallerState &state : callerStates) {
    SCOPED_TRACE(testing::Message()
                 << state.what << std::hex << ": x87 control 0x" << state.x87Control
                 << ", status 0x" << state.x87Status << ", MXCSR 0x" << state.mxcsr);
    const Outputs outputs =
        everyOperationUnder(*module, folder, state, samples, floor0Path, otherFormats);
    EXPECT_TRUE(outputs.encoded == reference.encoded) << "encoded file";
    EXPECT_TRUE(outputs.decodedFloor1 == reference.decodedFloor1) << "floor-1 decode";
    EXPECT_TRUE(outputs.decodedFloor0 == reference.decodedFloor0) << "floor-0 decode";
    EXPECT_EQ(reference.probe, outputs.probe);
    EXPECT_EQ(reference.size, outputs.size);
    EXPECT_TRUE(outputs.decodedOthers == reference.decodedOthers) << "Opus and FLAC decodes";
    EXPECT_EQ(reference.probeOthers, outputs.probeOthers);
    EXPECT_EQ(reference.sizeOthers, outputs.sizeOthers);
  }
}

} // namespace
