// Reading the Windows registry, through the registry API.
#include <cstring>

#include "platform/win32.h"

namespace platform {
namespace {

// Data above this size is left unread, whatever its type.
constexpr DWORD kMaxData = 1 << 20;
// Value names have at most 16383 characters, key names 255.
constexpr DWORD kMaxValueName = 16384;
constexpr DWORD kMaxKeyName = 256;

// Closes a registry key when it leaves scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  HKEY* out() { return &h_; }

 private:
  HKEY h_ = nullptr;
};

// The text of UTF-16 data up to its first zero, as a program that reads the
// value as a C string sees it.
std::string TextOf(std::wstring_view w) { return Narrow(w.substr(0, w.find(L'\0'))); }

// REG_MULTI_SZ: texts each ended by a zero, the list by an empty one.
std::vector<std::string> ListOf(std::wstring_view w) {
  std::vector<std::string> list;
  while (!w.empty()) {
    size_t end = w.find(L'\0');
    if (end == 0) break;
    list.push_back(Narrow(w.substr(0, end)));
    if (end == std::wstring_view::npos) break;
    w.remove_prefix(end + 1);
  }
  return list;
}

// Fills `v` from data of the system's type `type`.
void Decode(DWORD type, const std::string& data, RegistryValue& v) {
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      v.type = RegistryValue::Type::kText;
      v.text = TextOf(w);
      break;
    case REG_MULTI_SZ:
      v.type = RegistryValue::Type::kList;
      v.list = ListOf(w);
      break;
    case REG_DWORD:
    case REG_QWORD:
      if (data.size() != (type == REG_DWORD ? 4u : 8u)) break;
      v.type = RegistryValue::Type::kNumber;
      std::memcpy(&v.number, data.data(), data.size());  // little-endian, as the data
      break;
    default:
      break;
  }
}

// The value `name` of `key`, its data read only when it is at most
// kMaxData bytes. A value that grows past its first size is read again.
LSTATUS ReadValue(HKEY key, const std::wstring& name, RegistryValue& v) {
  DWORD type = REG_NONE, size = 0;
  LSTATUS rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::string data;
  while (rc == ERROR_SUCCESS && size <= kMaxData) {
    data.resize(size);
    rc = ::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    Decode(type, data, v);
    return ERROR_SUCCESS;
  }
  return rc;  // success, with the type kOther, for data over kMaxData
}

}  // namespace

const base::Error& NotSupported() {
  static const base::Error err("not supported on this system");
  return err;
}

base::Result<RegistryKey> ReadRegistryKey(RegistryRoot root, RegistryView view,
                                          const std::string& path) {
  const bool user = root == RegistryRoot::kCurrentUser;
  const std::string shown = (user ? "HKCU\\" : "HKLM\\") + path;
  const REGSAM sam =
      KEY_READ | (view == RegistryView::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, Widen(path).c_str(),
                               0, sam, key.out());
  if (rc != ERROR_SUCCESS) return PathError("open", shown, static_cast<DWORD>(rc));

  RegistryKey result;
  std::wstring name(kMaxValueName, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD length = kMaxValueName;
    rc = ::RegEnumValueW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    RegistryValue v;
    std::wstring value_name(name.data(), length);
    if (rc == ERROR_SUCCESS) rc = ReadValue(key.get(), value_name, v);
    // A value removed since it was listed is passed over.
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return PathError("read", shown, static_cast<DWORD>(rc));
    v.name = Narrow(value_name);
    result.values.push_back(std::move(v));
  }
  for (DWORD i = 0;; ++i) {
    DWORD length = kMaxKeyName;
    rc = ::RegEnumKeyExW(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return PathError("read", shown, static_cast<DWORD>(rc));
    result.subkeys.push_back(Narrow(std::wstring_view(name.data(), length)));
  }
  return result;
}

}  // namespace platform
