// The Windows Firewall and the connected networks, read through their COM
// interfaces (INetFwPolicy2, INetworkListManager).
#include <objbase.h>
#include <oleauto.h>
#include <netfw.h>
#include <netlistmgr.h>

#include <cstdio>

#include "platform/win32.h"

namespace platform {
namespace {

// COM on this thread while the object lives: the multithreaded apartment,
// or the one the thread has joined already.
class ComScope {
 public:
  // A second call on a thread that is already multithreaded gives S_FALSE, which still counts as
  // success and must be paired with a CoUninitialize.
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // RPC_E_CHANGED_MODE means the thread sits in another apartment and this call took no
    // reference, so undoing it here would take away someone else's.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  // A copy would call CoUninitialize twice for one CoInitializeEx.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // S_OK, or why COM cannot be used on this thread.
  HRESULT status() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// An interface pointer, released when it leaves scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  // Borrowed: no reference is added, so the result is valid only while this object holds the
  // pointer.
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For calls that hand back an interface with a reference the caller owns. What was held is
  // released first, as the callee overwrites the slot without looking at it.
  T** out() {
    reset();
    return &p_;
  }
  void** void_out() { return reinterpret_cast<void**>(out()); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A BSTR, freed when it leaves scope; a null one is the empty text.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Frees and nulls the old text before lending the slot, so calling it and ignoring the result
  // simply empties the object.
  BSTR* out() {
    ::SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  // The length comes from the BSTR itself, not from a search for the terminator, so text with
  // embedded nulls is kept whole.
  std::string text() const {
    return b_ == nullptr ? std::string() : Narrow(std::wstring_view(b_, ::SysStringLen(b_)));
  }

 private:
  BSTR b_ = nullptr;
};

// "<op>: <reason> (0x80004001)".
base::Error ComError(const std::string& op, HRESULT hr) {
  // "0x", eight digits and the terminator take 11 of the 16 characters.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return base::Error(op + ": " + SystemMessage(static_cast<DWORD>(hr)) + " (" + code + ")");
}

// The in-process object of class C, through its interface I.
template <class C, class I>
HRESULT Create(ComPtr<I>& p) {
  // On failure `p` is left empty, since void_out() has already released what it held.
  return ::CoCreateInstance(__uuidof(C), nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), p.void_out());
}

// The profile bits of the firewall's own: 1 domain, 2 private, 4 public.
constexpr NET_FW_PROFILE_TYPE2 kProfiles[] = {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE,
                                             NET_FW_PROFILE2_PUBLIC};
// 1 | 2 | 4 = 7, the mask that ReadRule applies to a rule's profiles.
constexpr uint32_t kProfileBits = NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE |
                                  NET_FW_PROFILE2_PUBLIC;

// Reads into locals first and fills `rule` only once each getter has succeeded; the first failure
// skips the remaining getters and is returned.
HRESULT ReadRule(INetFwRule* r, FirewallRule& rule) {
  Bstr name, program;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  long profiles = 0;
  HRESULT hr = r->get_Name(name.out());
  if (SUCCEEDED(hr)) hr = r->get_ApplicationName(program.out());
  if (SUCCEEDED(hr)) hr = r->get_Enabled(&enabled);
  if (SUCCEEDED(hr)) hr = r->get_Direction(&direction);
  if (SUCCEEDED(hr)) hr = r->get_Action(&action);
  if (SUCCEEDED(hr)) hr = r->get_Profiles(&profiles);
  if (FAILED(hr)) return hr;
  rule.name = name.text();
  rule.program = program.text();
  rule.enabled = enabled != VARIANT_FALSE;
  rule.inbound = direction == NET_FW_RULE_DIR_IN;
  rule.allow = action == NET_FW_ACTION_ALLOW;
  // A rule for all profiles reports 0x7FFFFFFF, which the mask turns into 7, so callers see only
  // the three known bits.
  rule.profiles = static_cast<uint32_t>(profiles) & kProfileBits;
  return S_OK;
}

// Every rule of `rules`, through its enumerator.
HRESULT ReadRules(INetFwRules* rules, std::vector<FirewallRule>& out) {
  long count = 0;
  HRESULT hr = rules->get_Count(&count);
  // With no rules this returns the successful `hr`, leaving `out` untouched and asking for no
  // enumerator.
  if (FAILED(hr) || count == 0) return hr;
  ComPtr<IUnknown> unknown;
  ComPtr<IEnumVARIANT> each;
  hr = rules->get__NewEnum(unknown.out());
  if (SUCCEEDED(hr)) hr = unknown->QueryInterface(__uuidof(IEnumVARIANT), each.void_out());
  while (SUCCEEDED(hr)) {
    VARIANT item;
    ::VariantInit(&item);
    ULONG fetched = 0;
    hr = each->Next(1, &item, &fetched);
    // The end of the list is S_FALSE, which SUCCEEDED accepts, so the test is for S_OK exactly.
    // Reaching the end returns S_OK; a real failure is passed on.
    if (hr != S_OK || fetched != 1) {
      ::VariantClear(&item);
      return FAILED(hr) ? hr : S_OK;
    }
    ComPtr<INetFwRule> rule;
    // QueryInterface takes a reference of its own, so `rule` stays valid after VariantClear drops
    // the one held by the variant.
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
      hr = item.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.void_out());
    } else {
      // An item that is not an object ends the loop and fails the whole read; it is not passed
      // over.
      hr = E_UNEXPECTED;
    }
    ::VariantClear(&item);
    // The entry is added before it is read, so a failure leaves a default one at the end of `out`.
    // ReadFirewall then returns the error and drops the list.
    if (SUCCEEDED(hr)) hr = ReadRule(rule.get(), out.emplace_back());
  }
  return hr;
}

}  // namespace

base::Result<Firewall> ReadFirewall() {
  // Declared before the interface pointers so that it is destroyed after them: they must be
  // released while COM is still up on this thread.
  ComScope com;
  if (HRESULT hr = com.status(); FAILED(hr)) return ComError("starting COM", hr);
  ComPtr<INetFwPolicy2> policy;
  if (HRESULT hr = Create<NetFwPolicy2>(policy); FAILED(hr)) {
    return ComError("opening the firewall policy", hr);
  }
  Firewall fw;
  for (NET_FW_PROFILE_TYPE2 profile : kProfiles) {
    VARIANT_BOOL on = VARIANT_FALSE;
    if (HRESULT hr = policy->get_FirewallEnabled(profile, &on); FAILED(hr)) {
      return ComError("reading the firewall state", hr);
    }
    // With the domain and public profiles on, this gives 1 | 4 = 5.
    if (on != VARIANT_FALSE) fw.enabled_profiles |= static_cast<uint32_t>(profile);
  }
  ComPtr<INetFwRules> rules;
  HRESULT hr = policy->get_Rules(rules.out());
  if (SUCCEEDED(hr)) hr = ReadRules(rules.get(), fw.rules);
  if (FAILED(hr)) return ComError("reading the firewall rules", hr);
  return fw;
}

base::Result<std::vector<ConnectedNetwork>> ConnectedNetworks() {
  // Comes first for the same reason as in ReadFirewall: `manager` and `networks` have to be
  // released before COM is left.
  ComScope com;
  if (HRESULT hr = com.status(); FAILED(hr)) return ComError("starting COM", hr);
  ComPtr<INetworkListManager> manager;
  ComPtr<IEnumNetworks> networks;
  HRESULT hr = Create<NetworkListManager>(manager);
  if (SUCCEEDED(hr)) hr = manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, networks.out());
  std::vector<ConnectedNetwork> result;
  while (SUCCEEDED(hr)) {
    ComPtr<INetwork> network;
    ULONG fetched = 0;
    hr = networks->Next(1, network.out(), &fetched);
    // Running out of networks leaves S_FALSE in `hr`, which the check after the loop takes as
    // success.
    if (hr != S_OK || fetched != 1) break;
    // The name only shows which network is meant: one the system cannot
    // give (Wine has none) leaves it empty.
    Bstr name;
    if (FAILED(network->GetName(name.out()))) name.out();
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
    hr = network->GetCategory(&category);
    if (FAILED(hr)) break;
    // Added only after the category is known, so a network whose category can't be read leaves no
    // half-filled entry.
    ConnectedNetwork& n = result.emplace_back();
    n.name = name.text();
    // Whatever is neither domain nor private counts as public, the strictest of the three.
    n.category = category == NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED ? ConnectedNetwork::Category::kDomain
                 : category == NLM_NETWORK_CATEGORY_PRIVATE             ? ConnectedNetwork::Category::kPrivate
                                                                        : ConnectedNetwork::Category::kPublic;
  }
  if (FAILED(hr)) return ComError("reading the connected networks", hr);
  return result;
}

}  // namespace platform
