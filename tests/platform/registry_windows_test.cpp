// The registry, the firewall and the connected networks as Windows reports
// them (run under Wine by scripts/wine-check and the windows preset). The
// keys are written here through the registry API, under a name of this
// process's own, and removed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Type = RegistryValue::Type;

// Any root other than kCurrentUser maps to HKLM, so a further RegistryRoot value would silently
// land there.
HKEY RootKey(RegistryRoot root) {
  return root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Passed whenever a key is opened or created, so the view comes from the test and not from whether
// the test program is itself a 32-bit or 64-bit build.
REGSAM ViewFlag(RegistryView view) {
  return view == RegistryView::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// The text as it lies in memory, two bytes a character on Windows, with nothing added: L"abc"
// gives 6 bytes. The view carries a length, so zeros inside the text survive, and a test can leave
// the terminator out on purpose.
std::string Bytes(std::wstring_view w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

// UTF-16 text with its terminating zero, as programs store REG_SZ.
std::string Sz(std::string_view utf8) { return Bytes(Widen(utf8)) + std::string(2, '\0'); }

// The keys of one test: SOFTWARE\Veltrane-test-<pid>\... in each root and
// view, removed at the end.
class RegistryTest : public ::testing::Test {
 protected:
  // Goes through the roots and views whether or not the test wrote there. Under HKCU both views
  // are the same key, so the second pass finds nothing left; results of the deletion are therefore
  // not checked.
  void TearDown() override {
    for (RegistryRoot root : {RegistryRoot::kCurrentUser, RegistryRoot::kLocalMachine}) {
      for (RegistryView view : {RegistryView::k64, RegistryView::k32}) {
        HKEY software = nullptr;
        // Opens SOFTWARE rather than the test's key, because RegDeleteTreeW given a name removes
        // that key as well as what is below it. A root that cannot be opened with these rights is
        // passed over.
        if (::RegOpenKeyExW(RootKey(root), L"SOFTWARE", 0, KEY_ALL_ACCESS | ViewFlag(view),
                            &software) == ERROR_SUCCESS) {
          ::RegDeleteTreeW(software, Widen(base_).c_str());
          ::RegCloseKey(software);
        }
      }
    }
  }

  // Sets the value `name` of the key `sub` below this test's key, creating
  // the key, with exactly `data`.
  void Set(RegistryRoot root, RegistryView view, const std::string& sub, const std::string& name,
           DWORD type, const std::string& data) {
    HKEY key = nullptr;
    // Creates missing parents on the way and opens the key if it exists, so several calls can fill
    // one key. ASSERT in a helper returns from the helper only: the test is marked failed but runs
    // on.
    LSTATUS rc = ::RegCreateKeyExW(RootKey(root), Widen(Path(sub)).c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | ViewFlag(view), nullptr, &key, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS) << Path(sub);
    // The size is that of `data`, terminator included only if the caller put one there. This is
    // what lets a test store text without its zero, an odd number of bytes or a number that is too
    // short.
    rc = ::RegSetValueExW(key, Widen(name).c_str(), 0, type,
                          reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    ::RegCloseKey(key);
    // Checked after the key is closed, since a failed ASSERT returns at once and would leave the
    // handle open.
    ASSERT_EQ(rc, ERROR_SUCCESS) << name;
  }
  void SetText(RegistryRoot root, RegistryView view, const std::string& sub,
               const std::string& name, const std::string& text) {
    // An empty text still stores two bytes, the terminator. Data of no bytes at all needs Set.
    Set(root, view, sub, name, REG_SZ, Sz(text));
  }

  // Relative to a root, as both the registry API and ReadRegistryKey take it. An empty `sub` means
  // the test's own key, with no trailing backslash; "Host" gives
  // SOFTWARE\Veltrane-test-<pid>\Host.
  std::string Path(const std::string& sub) const {
    return "SOFTWARE\\" + base_ + (sub.empty() ? "" : "\\" + sub);
  }

  // The process id keeps test programs running at once apart. Tests within one process share the
  // name, so TearDown has to clear it: some of them count the values of the key exactly.
  const std::string base_ = "Veltrane-test-" + std::to_string(ProcessId());
};

// Compares names exactly, case included; the key's default value has the empty name. The pointer
// leads into `key.values`, so it holds only while that key lives and its values are not changed.
// Null when there is no such value.
const RegistryValue* Find(const RegistryKey& key, const std::string& name) {
  for (const RegistryValue& v : key.values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Keeps the order in which the values were read. The registry promises none, which is why the test
// compares the names unordered.
std::vector<std::string> Names(const RegistryKey& key) {
  std::vector<std::string> names;
  for (const RegistryValue& v : key.values) names.push_back(v.name);
  return names;
}

TEST_F(RegistryTest, ReadsEachKindOfValueAndTheSubkeys) {
  const auto user = RegistryRoot::kCurrentUser;
  const auto v64 = RegistryView::k64;
  SetText(user, v64, "Host", "", "C:\\Program Files\\Veltrane\\chrome-host-manifest.json");
  SetText(user, v64, "Host", "J\xC3\xBCrgen \xE2\x82\xAC", "\xE2\x82\xAC");
  Set(user, v64, "Host", "expand", REG_EXPAND_SZ, Sz("%LOCALAPPDATA%\\Veltrane"));
  // Numbers are stored lowest byte first: 01 00 00 80 reads as 0x80000001. The top bit is set to
  // catch a sign extension on the way to 64 bits. The explicit length is needed because the bytes
  // contain zeros.
  Set(user, v64, "Host", "dword", REG_DWORD, std::string("\x01\x00\x00\x80", 4));
  // The sixth byte is 1, worth 1 << 40, and the first is 5, so the value is 0x10000000005. A
  // reader that kept just the low 32 bits would return 5.
  Set(user, v64, "Host", "qword", REG_QWORD, std::string("\x05\x00\x00\x00\x00\x01\x00\x00", 8));
  // 24 characters: "*" and its zero, the 20 of the name and its zero, then the zero that ends the
  // list. The length is given so that the string does not stop after "*".
  Set(user, v64, "Host", "list", REG_MULTI_SZ,
      Bytes(Widen(std::string("*\0com.sorvani.veltrane\0\0", 24))));
  Set(user, v64, "Host", "binary", REG_BINARY, "\x01\x02");
  SetText(user, v64, "Host\\NativeMessagingBlocklist", "1", "*");
  SetText(user, v64, "Host\\Sub key", "", "x");

  base::Result<RegistryKey> key = ReadRegistryKey(user, v64, Path("Host"));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_THAT(Names(*key), UnorderedElementsAre("", "J\xC3\xBCrgen \xE2\x82\xAC", "expand", "dword",
                                               "qword", "list", "binary"));
  // Direct subkeys by bare name, the space kept; their values do not show up among those of Host.
  EXPECT_THAT(key->subkeys, UnorderedElementsAre("NativeMessagingBlocklist", "Sub key"));

  const RegistryValue* def = Find(*key, "");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->type, Type::kText);
  EXPECT_EQ(def->text, "C:\\Program Files\\Veltrane\\chrome-host-manifest.json");
  EXPECT_EQ(Find(*key, "J\xC3\xBCrgen \xE2\x82\xAC")->text, "\xE2\x82\xAC");
  EXPECT_EQ(Find(*key, "expand")->type, Type::kText);
  // REG_EXPAND_SZ comes back as stored: the variable is left for the caller to expand.
  EXPECT_EQ(Find(*key, "expand")->text, "%LOCALAPPDATA%\\Veltrane");
  EXPECT_EQ(Find(*key, "dword")->type, Type::kNumber);
  EXPECT_EQ(Find(*key, "dword")->number, 0x80000001u);
  EXPECT_EQ(Find(*key, "qword")->type, Type::kNumber);
  EXPECT_EQ(Find(*key, "qword")->number, 0x10000000005u);
  EXPECT_EQ(Find(*key, "list")->type, Type::kList);
  EXPECT_THAT(Find(*key, "list")->list, ElementsAre("*", "com.sorvani.veltrane"));
  EXPECT_EQ(Find(*key, "binary")->type, Type::kOther);

  // A subkey is read by a call of its own with the longer path.
  base::Result<RegistryKey> list = ReadRegistryKey(user, v64, Path("Host\\NativeMessagingBlocklist"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->values.size(), 1u);
  EXPECT_EQ(list->values[0].text, "*");
  EXPECT_THAT(list->subkeys, IsEmpty());
}

// Data as programs other than ours may leave it: what the browsers would
// read of it, or nothing.
TEST_F(RegistryTest, ReadsOddDataAsAProgramReadingCStringsWould) {
  // `text`, `list` and `number` are all compared for each case, so the fields that do not belong
  // to the wanted type must stay empty or 0.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
    Type want;
    std::string text;
    std::vector<std::string> list;
    uint64_t number;
  };
  // Text ends at its first zero or at the end of the data, and a byte left over is dropped: "ab"
  // plus one byte is 5 bytes and reads as "ab". A list ends at its first empty entry, so a, empty,
  // b gives just "a", while a last entry without its zero still counts. A number of the wrong size
  // or byte order is kOther with 0.
  const Case cases[] = {
      {"no terminator", REG_SZ, Bytes(L"abc"), Type::kText, "abc", {}, 0},
      {"zero inside", REG_SZ, Bytes(std::wstring_view(L"ab\0cd", 5)), Type::kText, "ab", {}, 0},
      {"odd length", REG_SZ, Bytes(L"ab") + "c", Type::kText, "ab", {}, 0},
      {"empty text", REG_SZ, "", Type::kText, "", {}, 0},
      {"list, empty entry ends it", REG_MULTI_SZ, Bytes(std::wstring_view(L"a\0\0b\0\0", 6)),
       Type::kList, "", {"a"}, 0},
      {"list without terminator", REG_MULTI_SZ, Bytes(std::wstring_view(L"a\0b", 3)), Type::kList,
       "", {"a", "b"}, 0},
      {"empty list", REG_MULTI_SZ, "", Type::kList, "", {}, 0},
      {"short dword", REG_DWORD, "\x01\x02", Type::kOther, "", {}, 0},
      {"big-endian dword", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\1", 4), Type::kOther, "", {}, 0},
      {"qword of four bytes", REG_QWORD, "\x01\x00\x00", Type::kOther, "", {}, 0},
  };
  // The case's name is also the value's name, so all cases sit side by side in one key and one
  // read covers them; names must therefore differ.
  for (const Case& c : cases) Set(RegistryRoot::kCurrentUser, RegistryView::k64, "", c.name, c.type, c.data);

  base::Result<RegistryKey> key = ReadRegistryKey(RegistryRoot::kCurrentUser, RegistryView::k64, Path(""));
  ASSERT_TRUE(key.ok()) << key.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryValue* v = Find(*key, c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, c.want);
    EXPECT_EQ(v->text, c.text);
    EXPECT_EQ(v->list, c.list);
    EXPECT_EQ(v->number, c.number);
  }
}

// The 32-bit view is a tree of its own below HKLM\SOFTWARE (WOW6432Node);
// below HKCU\SOFTWARE both views show the same key.
TEST_F(RegistryTest, ReadsBothViewsOfBothRoots) {
  const auto machine = RegistryRoot::kLocalMachine;
  SetText(machine, RegistryView::k64, "Host", "view", "64");
  SetText(machine, RegistryView::k32, "Host", "view", "32");
  SetText(machine, RegistryView::k32, "Only32", "view", "32");
  SetText(RegistryRoot::kCurrentUser, RegistryView::k32, "Host", "view", "user");

  // The fourth row reaches the 32-bit key through the 64-bit view by its real place under
  // WOW6432Node, which proves that the view flag, not a separate copy, led there. The last two
  // rows read one HKCU value, written through the 32-bit view, from both sides.
  for (auto [root, view, path, want] : {
           std::tuple{machine, RegistryView::k64, Path("Host"), "64"},
           std::tuple{machine, RegistryView::k32, Path("Host"), "32"},
           std::tuple{machine, RegistryView::k32, Path("Only32"), "32"},
           std::tuple{machine, RegistryView::k64, "SOFTWARE\\WOW6432Node\\" + base_ + "\\Only32", "32"},
           std::tuple{RegistryRoot::kCurrentUser, RegistryView::k32, Path("Host"), "user"},
           std::tuple{RegistryRoot::kCurrentUser, RegistryView::k64, Path("Host"), "user"},
       }) {
    SCOPED_TRACE(path + (view == RegistryView::k64 ? " (64)" : " (32)"));
    base::Result<RegistryKey> key = ReadRegistryKey(root, view, path);
    ASSERT_TRUE(key.ok()) << key.error().text();
    ASSERT_EQ(key->values.size(), 1u);
    EXPECT_EQ(key->values[0].text, want);
  }
  // Only32 was written in the 32-bit view alone, so a reader that ignored the view or fell back to
  // the other one would find it here.
  base::Result<RegistryKey> missing = ReadRegistryKey(machine, RegistryView::k64, Path("Only32"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(NotExist()));
  // The message names root and path; what follows the colon is the system's own text and is left
  // open.
  EXPECT_THAT(missing.error().text(), StartsWith("open HKLM\\" + Path("Only32") + ": "));
}

TEST_F(RegistryTest, AMissingKeyIsNotExist) {
  SetText(RegistryRoot::kCurrentUser, RegistryView::k64, "Host", "", "x");
  // Once the last key is missing and once its parent too: callers get the same NotExist for both.
  for (const std::string& path : {Path("Host\\missing"), Path("missing\\deeper")}) {
    base::Result<RegistryKey> key = ReadRegistryKey(RegistryRoot::kCurrentUser, RegistryView::k64, path);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.error().Is(NotExist())) << key.error().text();
    EXPECT_THAT(key.error().text(), StartsWith("open HKCU\\" + path + ": "));
  }
}

// Data of up to 1 MiB is read; above that the value is listed but not read.
TEST_F(RegistryTest, ReadsNoValueOverOneMebibyte) {
  // (2^19 - 1) characters of two bytes plus a two-byte terminator make exactly 2^20 bytes, so the
  // limit counts the terminator. Two bytes more put the other values just over it.
  const std::string at_limit = Bytes(std::wstring((1 << 19) - 1, L'a')) + std::string(2, '\0');
  ASSERT_EQ(at_limit.size(), 1u << 20);
  const auto user = RegistryRoot::kCurrentUser;
  Set(user, RegistryView::k64, "", "at limit", REG_SZ, at_limit);
  Set(user, RegistryView::k64, "", "over", REG_SZ, at_limit + std::string(2, 'b'));
  Set(user, RegistryView::k64, "", "list over", REG_MULTI_SZ, at_limit + std::string(2, '\0'));

  base::Result<RegistryKey> key = ReadRegistryKey(user, RegistryView::k64, Path(""));
  ASSERT_TRUE(key.ok()) << key.error().text();
  // The oversized values must not make the read fail or vanish from the list.
  ASSERT_EQ(key->values.size(), 3u);
  EXPECT_EQ(Find(*key, "at limit")->type, Type::kText);
  EXPECT_EQ(Find(*key, "at limit")->text.size(), (1u << 19) - 1);
  for (const char* name : {"over", "list over"}) {
    const RegistryValue* v = Find(*key, name);
    EXPECT_EQ(v->type, Type::kOther) << name;
    EXPECT_EQ(v->text, "") << name;
    EXPECT_THAT(v->list, IsEmpty()) << name;
  }
}

}  // namespace
}  // namespace platform

#else
namespace platform {
namespace {

// On other systems the three readers still link and return an error, so callers need no #ifdef of
// their own.
TEST(WindowsReaders, FailAsNotSupported) {
  base::Result<RegistryKey> key =
      ReadRegistryKey(RegistryRoot::kCurrentUser, RegistryView::k64, "SOFTWARE");
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(key.error().Is(NotSupported()));
  EXPECT_EQ(key.error().text(), "not supported on this system");
  EXPECT_TRUE(ReadFirewall().error().Is(NotSupported()));
  EXPECT_TRUE(ConnectedNetworks().error().Is(NotSupported()));
}

}  // namespace
}  // namespace platform
#endif  // _WIN32
