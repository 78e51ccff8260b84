// fake_netfw.dll: a stand-in for the Windows Firewall's policy
// (INetFwPolicy2) and the network list (INetworkListManager), for Wine, whose
// own report no firewall state, no rules and every network as Public. A test
// registers it as an in-process COM class and points the system's classes
// at it (TreatAs). In a process whose environment has FAKE_NETFW set it
// serves what that environment says; in any other it hands out the system's
// own objects, so that programs running beside the test see no change.
//
//   FAKE_NETFW              set: the values below are served
//   FAKE_FIREWALL_PROFILES  the profiles whose firewall is on (bits: 1 domain,
//                           2 private, 4 public; 0 when unset)
//   FAKE_FIREWALL_RULES     rules separated by ';', each
//                           "name|program|enabled|inbound|allow|profiles"
//                           (0 or 1, and the profile bits)
//   FAKE_NETWORKS           connected networks separated by ';', each
//                           "name|category" (0 public, 1 private, 2 domain)
//   FAKE_NETFW_FAIL         an HRESULT in hex that every read returns instead
//
// Only what the program reads is served; every other method answers
// E_NOTIMPL.
#define CINTERFACE
#include <windows.h>
#include <oleauto.h>
#include <initguid.h>
#include <netfw.h>
#include <netlistmgr.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// {6F0C2D6E-3C7B-4E0A-9B5D-1A2B3C4D5E6F}
constexpr CLSID kFakeClass = {0x6f0c2d6e, 0x3c7b, 0x4e0a, {0x9b, 0x5d, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f}};

std::wstring Env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::vector<std::vector<std::wstring>> Records(const wchar_t* name) {
  std::vector<std::vector<std::wstring>> records;
  std::wstring text = Env(name);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    std::vector<std::wstring>& fields = records.emplace_back();
    for (size_t f = start;;) {
      size_t bar = text.find(L'|', f);
      if (bar == std::wstring::npos || bar > end) bar = end;
      fields.push_back(text.substr(f, bar - f));
      if (bar == end) break;
      f = bar + 1;
    }
    start = end + 1;
  }
  return records;
}

long Number(const std::vector<std::wstring>& fields, size_t i) {
  return i < fields.size() ? std::wcstol(fields[i].c_str(), nullptr, 0) : 0;
}

std::wstring Field(const std::vector<std::wstring>& fields, size_t i) {
  return i < fields.size() ? fields[i] : std::wstring();
}

HRESULT Failure() {
  std::wstring hr = Env(L"FAKE_NETFW_FAIL");
  return hr.empty() ? S_OK : static_cast<HRESULT>(std::wcstoul(hr.c_str(), nullptr, 16));
}

// Every object: its vtable first, as COM has it. Enumerators count their
// position; rules and networks hold their record.
struct Object {
  const void* vtbl;
  const IID* iid;
  LONG refs = 1;
  size_t next = 0;
  std::vector<std::wstring> record;
};

template <class T>
Object* Of(T* p) {
  return reinterpret_cast<Object*>(p);
}

HRESULT STDMETHODCALLTYPE NotImplemented() { return E_NOTIMPL; }

// A vtable of type V with every slot E_NOTIMPL and the IUnknown ones set.
template <class V>
V Table() {
  V v;
  auto set = [&v](size_t slot, auto* f) {
    std::memcpy(reinterpret_cast<char*>(&v) + slot * sizeof f, &f, sizeof f);
  };
  for (size_t i = 0; i < sizeof(V) / sizeof(void*); ++i) set(i, &NotImplemented);
  set(0, +[](Object* self, REFIID riid, void** out) -> HRESULT {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, *self->iid)) {
      ++self->refs;
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  });
  set(1, +[](Object* self) -> ULONG { return ++self->refs; });
  set(2, +[](Object* self) -> ULONG {
    LONG left = --self->refs;
    if (left == 0) delete self;
    return left;
  });
  return v;
}

template <class T>
T* New(const void* vtbl, const IID& iid, std::vector<std::wstring> record = {}) {
  return reinterpret_cast<T*>(new Object{vtbl, &iid, 1, 0, std::move(record)});
}

BSTR Bstr(const std::wstring& s) { return ::SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// ---- The firewall --------------------------------------------------------

const INetFwRuleVtbl kRule = [] {
  INetFwRuleVtbl v = Table<INetFwRuleVtbl>();
  v.get_Name = [](INetFwRule* r, BSTR* out) -> HRESULT {
    *out = Bstr(Field(Of(r)->record, 0));
    return S_OK;
  };
  v.get_ApplicationName = [](INetFwRule* r, BSTR* out) -> HRESULT {
    std::wstring program = Field(Of(r)->record, 1);
    *out = program.empty() ? nullptr : Bstr(program);
    return S_OK;
  };
  v.get_Enabled = [](INetFwRule* r, VARIANT_BOOL* out) -> HRESULT {
    *out = Number(Of(r)->record, 2) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  };
  v.get_Direction = [](INetFwRule* r, NET_FW_RULE_DIRECTION* out) -> HRESULT {
    *out = Number(Of(r)->record, 3) != 0 ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT;
    return S_OK;
  };
  v.get_Action = [](INetFwRule* r, NET_FW_ACTION* out) -> HRESULT {
    *out = Number(Of(r)->record, 4) != 0 ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK;
    return S_OK;
  };
  v.get_Profiles = [](INetFwRule* r, long* out) -> HRESULT {
    *out = Number(Of(r)->record, 5);
    return S_OK;
  };
  return v;
}();

const IEnumVARIANTVtbl kRuleEnum = [] {
  IEnumVARIANTVtbl v = Table<IEnumVARIANTVtbl>();
  v.Next = [](IEnumVARIANT* e, ULONG n, VARIANT* out, ULONG* fetched) -> HRESULT {
    auto rules = Records(L"FAKE_FIREWALL_RULES");
    ULONG got = 0;
    for (; got < n && Of(e)->next < rules.size(); ++got) {
      ::VariantInit(&out[got]);
      out[got].vt = VT_DISPATCH;
      out[got].pdispVal =
          reinterpret_cast<IDispatch*>(New<INetFwRule>(&kRule, IID_INetFwRule, rules[Of(e)->next++]));
    }
    if (fetched != nullptr) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  };
  return v;
}();

const INetFwRulesVtbl kRules = [] {
  INetFwRulesVtbl v = Table<INetFwRulesVtbl>();
  v.get_Count = [](INetFwRules*, long* out) -> HRESULT {
    *out = static_cast<long>(Records(L"FAKE_FIREWALL_RULES").size());
    return Failure();
  };
  v.get__NewEnum = [](INetFwRules*, IUnknown** out) -> HRESULT {
    *out = reinterpret_cast<IUnknown*>(New<IEnumVARIANT>(&kRuleEnum, IID_IEnumVARIANT));
    return S_OK;
  };
  return v;
}();

const INetFwPolicy2Vtbl kPolicy = [] {
  INetFwPolicy2Vtbl v = Table<INetFwPolicy2Vtbl>();
  v.get_FirewallEnabled = [](INetFwPolicy2*, NET_FW_PROFILE_TYPE2 profile, VARIANT_BOOL* out) -> HRESULT {
    long on = std::wcstol(Env(L"FAKE_FIREWALL_PROFILES").c_str(), nullptr, 0);
    *out = (on & profile) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return Failure();
  };
  v.get_Rules = [](INetFwPolicy2*, INetFwRules** out) -> HRESULT {
    *out = New<INetFwRules>(&kRules, IID_INetFwRules);
    return S_OK;
  };
  return v;
}();

// ---- The networks --------------------------------------------------------

const INetworkVtbl kNetwork = [] {
  INetworkVtbl v = Table<INetworkVtbl>();
  v.GetName = [](INetwork* n, BSTR* out) -> HRESULT {
    *out = Bstr(Field(Of(n)->record, 0));
    return S_OK;
  };
  v.GetCategory = [](INetwork* n, NLM_NETWORK_CATEGORY* out) -> HRESULT {
    *out = static_cast<NLM_NETWORK_CATEGORY>(Number(Of(n)->record, 1));
    return S_OK;
  };
  return v;
}();

const IEnumNetworksVtbl kNetworkEnum = [] {
  IEnumNetworksVtbl v = Table<IEnumNetworksVtbl>();
  v.Next = [](IEnumNetworks* e, ULONG n, INetwork** out, ULONG* fetched) -> HRESULT {
    auto networks = Records(L"FAKE_NETWORKS");
    ULONG got = 0;
    for (; got < n && Of(e)->next < networks.size(); ++got) {
      out[got] = New<INetwork>(&kNetwork, IID_INetwork, networks[Of(e)->next++]);
    }
    if (fetched != nullptr) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  };
  return v;
}();

const INetworkListManagerVtbl kManager = [] {
  INetworkListManagerVtbl v = Table<INetworkListManagerVtbl>();
  v.GetNetworks = [](INetworkListManager*, NLM_ENUM_NETWORK, IEnumNetworks** out) -> HRESULT {
    if (HRESULT hr = Failure(); FAILED(hr)) return hr;
    *out = New<IEnumNetworks>(&kNetworkEnum, IID_IEnumNetworks);
    return S_OK;
  };
  return v;
}();

// ---- The class -----------------------------------------------------------

// The system's own object for the interface `riid`, from the DLL that
// serves it.
HRESULT CreateSystemObject(REFIID riid, void** out) {
  const bool policy = IsEqualIID(riid, IID_INetFwPolicy2);
  if (!policy && !IsEqualIID(riid, IID_INetworkListManager)) return E_NOINTERFACE;
  HMODULE dll = ::LoadLibraryW(policy ? L"hnetcfg.dll" : L"netprofm.dll");
  if (dll == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
  auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
      reinterpret_cast<void*>(::GetProcAddress(dll, "DllGetClassObject")));
  if (get == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
  IClassFactory* factory = nullptr;
  HRESULT hr = get(policy ? CLSID_NetFwPolicy2 : CLSID_NetworkListManager, IID_IClassFactory,
                   reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->lpVtbl->CreateInstance(factory, nullptr, riid, out);
  factory->lpVtbl->Release(factory);
  return hr;
}

const IClassFactoryVtbl kFactory = [] {
  IClassFactoryVtbl v = Table<IClassFactoryVtbl>();
  v.CreateInstance = [](IClassFactory*, IUnknown* outer, REFIID riid, void** out) -> HRESULT {
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (Env(L"FAKE_NETFW").empty()) return CreateSystemObject(riid, out);
    if (IsEqualIID(riid, IID_INetFwPolicy2)) {
      *out = New<INetFwPolicy2>(&kPolicy, IID_INetFwPolicy2);
    } else if (IsEqualIID(riid, IID_INetworkListManager)) {
      *out = New<INetworkListManager>(&kManager, IID_INetworkListManager);
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  };
  v.LockServer = [](IClassFactory*, BOOL) -> HRESULT { return S_OK; };
  return v;
}();

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                          void** out) {
  *out = nullptr;
  if (!IsEqualCLSID(clsid, kFakeClass)) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* factory = New<IClassFactory>(&kFactory, IID_IClassFactory);
  HRESULT hr = factory->lpVtbl->QueryInterface(factory, riid, out);
  factory->lpVtbl->Release(factory);
  return hr;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
