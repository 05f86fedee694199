/*
 * Dialog template 102 and bitmap 102 as built into the module, read back
 * through the resource functions a dialog manager uses.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "resource_ids.h"
#include "test_files.h"

namespace {

// MAKELANGID puts the sublanguage above bit 10, so 1 * 1024 + 9 gives the 1033 that the failure
// messages name.
const WORD englishUnitedStates = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US); /* 1033 */

/* A resource's bytes, or empty when it is missing. */
std::vector<unsigned char> resourceBytes(HMODULE module, LPCSTR type, int id) {
  // The lookup names the language as well as the type and number, so the tests tie each resource
  // to language 1033 and not just to its number.
  HRSRC found = FindResourceExA(module, type, MAKEINTRESOURCEA(id), englishUnitedStates);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  // A failed LoadResource gives null, which LockResource hands on, so the one check below covers
  // both calls.
  const unsigned char *bytes = static_cast<const unsigned char *>(LockResource(loaded));
  if (bytes == nullptr) return {};
  // The bytes are copied out of the module's mapped image, so the vector stays valid whatever
  // happens to the module. Resource handles of this kind need no release.
  return std::vector<unsigned char>(bytes, bytes + SizeofResource(module, found));
}

/* Reads the little-endian fields of a template in order. */
struct TemplateReader {
  // Held by reference: the vector must outlive the reader and must not be resized while it is
  // read.
  const std::vector<unsigned char> &bytes;
  size_t offset = 0;
  // Once set it stays set, so one check after the last field is enough to vouch for every read
  // before it.
  bool overrun = false;

  // Hands out the next count bytes and steps over them. A read past the end yields zeros and moves
  // to the end, so parsing goes on without touching foreign memory and every later read fails too.
  // The zero block holds 8 bytes, so count may not exceed 8; the callers ask for 1 or 2.
  const unsigned char *take(size_t count) {
    if (offset + count > bytes.size()) {
      overrun = true;
      offset = bytes.size();
      static const unsigned char zeros[8] = {};
      return zeros;
    }
    const unsigned char *at = bytes.data() + offset;
    offset += count;
    return at;
  }
  uint8_t byte() { return *take(1); }
  // The low byte comes first: bytes 34 12 read as 0x1234.
  uint16_t word() {
    const unsigned char *at = take(2);
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
  }
  uint32_t dword() {
    // The low half is read in a statement of its own, because the two operands of | may be
    // evaluated in either order.
    uint32_t low = word();
    return low | (static_cast<uint32_t>(word()) << 16);
  }
  // Fields of this kind are signed: 0xFFFF reads as -1.
  int16_t coordinate() { return static_cast<int16_t>(word()); }
  // Rounds up to a multiple of 4, counted from the start of the resource: 5 becomes 8, and 8 stays
  // 8.
  void alignToDword() { offset = (offset + 3) & ~static_cast<size_t>(3); }

  /* A zero-terminated UTF-16 text, read as ASCII. */
  std::string text() {
    // The zero word is consumed too, leaving the reader on the next field. Only the low byte of
    // each character is kept, which is enough for ASCII. Text cut off by the end of the data
    // returns what was read so far.
    std::string result;
    for (uint16_t c = word(); c != 0 && !overrun; c = word()) result += static_cast<char>(c);
    return result;
  }
  /* An ordinal-or-text field: "" for none, "#N" for ordinal N, else the text. */
  std::string nameOrOrdinal() {
    // The first word decides the form: 0 is the whole field, 0xFFFF announces one more word with
    // the number, so FFFF 0080 gives "#128", and anything else is already the first character of
    // the text.
    uint16_t first = word();
    if (first == 0) return "";
    if (first == 0xFFFF) return "#" + std::to_string(word());
    std::string result(1, static_cast<char>(first));
    for (uint16_t c = word(); c != 0 && !overrun; c = word()) result += static_cast<char>(c);
    return result;
  }
};

/* Class names as the dialog manager resolves them: the system classes by
 * ordinal, any other case-insensitively. */
std::string className(const std::string &field) {
  // An ordinal outside these three passes through as "#N" and so matches no class name in the
  // table.
  if (field == "#128") return "button";
  if (field == "#129") return "edit";
  if (field == "#130") return "static";
  std::string lower = field;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

// One control of the expected template. The rows are matched by position, not by ID, since several
// controls share the ID -1.
struct ControlRow {
  int id;
  const char *className;
  const char *text; /* "#102" for resource 102 by number */
  uint32_t style;   /* everything but WS_CHILD | WS_VISIBLE */
  uint32_t exStyle;
  int x, y, width, height;
};

const uint32_t editStyle = WS_BORDER | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL;
// With UDS_AUTOBUDDY an up-down control attaches itself to the control created just before it, so
// each spin row must directly follow the row of its edit.
const uint32_t spinStyle =
    UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS;
// WS_GROUP starts a new group at each label. Labels stand between the VBR and ABR buttons, so the
// two are in different groups and the button class does not clear one when the other is clicked.
const uint32_t labelStyle = SS_LEFT | WS_GROUP;

// Template order, which is also the order of creation and of the Tab key. Moving a row changes
// what the test demands of the dialog, not just the layout of this table.
const ControlRow expectedControls[] = {
    {IDOK, "button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 160, 8, 50, 14},
    {IDCANCEL, "button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 160, 26, 50, 14},
    {-1, "button", "Bitrate control", BS_GROUPBOX, 0, 8, 4, 144, 120},
    {1014, "button", "VBR (recommended)", BS_AUTORADIOBUTTON, 0, 16, 20, 81, 10},
    {-1, "static", "Quality", labelStyle, 0, 20, 37, 22, 8},
    {1012, "msctls_trackbar32", "Slider1", TBS_HORZ | TBS_BOTH | TBS_NOTICKS | WS_TABSTOP, 0, 42,
     36, 100, 11},
    {1013, "static", "", SS_CENTER | WS_GROUP, 0, 44, 47, 96, 8},
    {1015, "button", "ABR", BS_AUTORADIOBUTTON, 0, 16, 56, 31, 10},
    {-1, "static", "Nominal bitrate:", labelStyle, 0, 24, 71, 50, 8},
    {1000, "edit", "", editStyle, 0, 76, 70, 40, 12},
    {1001, "msctls_updown32", "Spin1", spinStyle, 0, 112, 68, 11, 14},
    {-1, "static", "kbps", labelStyle, 0, 120, 72, 16, 8},
    {1006, "button", "Min. bitrate:", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 24, 87, 50, 10},
    {1002, "edit", "", editStyle, 0, 76, 86, 40, 12},
    {1003, "msctls_updown32", "Spin1", spinStyle, 0, 112, 84, 11, 14},
    {-1, "static", "kbps", labelStyle, 0, 120, 88, 16, 8},
    {1007, "button", "Max. bitrate:", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 24, 103, 50, 10},
    {1004, "edit", "", editStyle, 0, 76, 102, 40, 12},
    {1005, "msctls_updown32", "Spin1", spinStyle, 0, 112, 100, 11, 14},
    {-1, "static", "kbps", labelStyle, 0, 120, 104, 16, 8},
    {-1, "static", "#102", SS_BITMAP, WS_EX_CLIENTEDGE, 162, 56, 45, 41},
};
const size_t expectedControlCount = sizeof expectedControls / sizeof expectedControls[0];

// Reads the template from front to back, as its fields have no fixed offsets. A field of the wrong
// length shifts all that follow, so the first failure is the one to look at.
TEST(DialogResources, TemplateIsTheExtendedTemplateOfTheTable) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  std::vector<unsigned char> bytes = resourceBytes(module->library, RT_DIALOG, IDD_SETTINGS);
  ASSERT_FALSE(bytes.empty()) << "no dialog 102 in language 1033";
  TemplateReader in{bytes};

  EXPECT_EQ(1, in.word()) << "version";
  EXPECT_EQ(0xFFFF, in.word()) << "extended template signature";
  EXPECT_EQ(0u, in.dword()) << "help ID";
  EXPECT_EQ(0u, in.dword()) << "extended style";
  EXPECT_EQ(static_cast<uint32_t>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT),
            in.dword())
      << "style";
  uint16_t controlCount = in.word();
  EXPECT_EQ(expectedControlCount, controlCount);
  EXPECT_EQ(0, in.coordinate());
  EXPECT_EQ(0, in.coordinate());
  EXPECT_EQ(216, in.coordinate());
  EXPECT_EQ(129, in.coordinate());
  EXPECT_EQ("", in.nameOrOrdinal()) << "menu";
  EXPECT_EQ("", in.nameOrOrdinal()) << "class";
  EXPECT_EQ("Vorbis encoder settings [Velmob5.7]", in.text());
  // These fields and the typeface name are present only because the style has DS_SETFONT.
  EXPECT_EQ(8, in.word()) << "point size";
  EXPECT_EQ(0, in.word()) << "weight";
  EXPECT_EQ(0, in.byte()) << "italic";
  EXPECT_EQ(DEFAULT_CHARSET, in.byte()) << "character set";
  EXPECT_EQ("Tahoma", in.text());

  // Bounded by both counts, because a wrong count is reported above without ending the test.
  for (size_t i = 0; i < controlCount && i < expectedControlCount; ++i) {
    const ControlRow &row = expectedControls[i];
    SCOPED_TRACE("control " + std::to_string(i + 1) + " (" + row.text + ")");
    // Each control starts on a 4-byte boundary. Aligning before a control, not after it, demands
    // no padding behind the last one.
    in.alignToDword();
    EXPECT_EQ(0u, in.dword()) << "help ID";
    EXPECT_EQ(row.exStyle, in.dword()) << "extended style";
    EXPECT_EQ(row.style | WS_CHILD | WS_VISIBLE, in.dword()) << "style";
    EXPECT_EQ(row.x, in.coordinate());
    EXPECT_EQ(row.y, in.coordinate());
    EXPECT_EQ(row.width, in.coordinate());
    EXPECT_EQ(row.height, in.coordinate());
    // The ID is a full 32 bits here, so -1 is stored as 0xFFFFFFFF.
    EXPECT_EQ(static_cast<uint32_t>(row.id), in.dword()) << "ID";
    EXPECT_EQ(row.className, className(in.nameOrOrdinal()));
    EXPECT_EQ(row.text, in.nameOrOrdinal());
    // A count of zero means no extra bytes follow, so the next control starts at the next
    // boundary.
    EXPECT_EQ(0, in.word()) << "creation data";
  }
  // The zeros from a read past the end would satisfy expectations such as a help ID of 0, so the
  // overrun is checked by itself.
  EXPECT_FALSE(in.overrun) << "the template ends early";
  in.alignToDword();
  // Leaves room for up to 3 trailing bytes of padding; a further control would need more.
  EXPECT_LE(bytes.size(), in.offset + 3) << "bytes after the last control";
}

TEST(DialogResources, LogoIsA63By63SixteenColourBitmap) {
  LoadedModule module;
  ASSERT_TRUE(module.loaded());
  std::vector<unsigned char> bytes = resourceBytes(module->library, RT_BITMAP, IDB_LOGO);
  // Must stop the test, as the copy below reads a whole header from these bytes.
  ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER)) << "no bitmap 102 in language 1033";
  BITMAPINFOHEADER header;
  memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(sizeof(BITMAPINFOHEADER), header.biSize);
  EXPECT_EQ(63, header.biWidth);
  EXPECT_EQ(63, header.biHeight) << "positive: rows stored bottom-up";
  EXPECT_EQ(1, header.biPlanes);
  EXPECT_EQ(4, header.biBitCount);
  EXPECT_EQ(static_cast<DWORD>(BI_RGB), header.biCompression);
  // 0 stands for the full palette of the bit depth, which is 2^4 = 16 colours.
  EXPECT_TRUE(header.biClrUsed == 0 || header.biClrUsed == 16) << header.biClrUsed;
  const size_t colourTableBytes = 16 * sizeof(RGBQUAD);
  // A row takes 63 * 4 = 252 bits, padded to 256 bits or 32 bytes, so the pixels take 2016 bytes.
  // With 40 bytes of header and 64 of colours the resource is 2120 bytes.
  const size_t pixelBytes = 32 * 63; /* 63 pixels of 4 bits, rows padded to 32 bits */
  EXPECT_EQ(sizeof header + colourTableBytes + pixelBytes, bytes.size());
  // An uncompressed bitmap may leave its image size at 0.
  EXPECT_TRUE(header.biSizeImage == 0 || header.biSizeImage == pixelBytes) << header.biSizeImage;
}

} // namespace
