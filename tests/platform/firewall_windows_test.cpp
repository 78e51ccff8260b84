// The firewall and the connected networks as Windows reports them (run
// under Wine by the windows preset): once from the system's own classes,
// whose answers Wine makes up, and once from fake_netfw.dll of this build,
// put in their place for the test (TreatAs), which serves what the
// environment says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

namespace platform {
namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Category = ConnectedNetwork::Category;

constexpr wchar_t kFake[] = L"{6F0C2D6E-3C7B-4E0A-9B5D-1A2B3C4D5E6F}";
constexpr const wchar_t* kReal[] = {
    L"{E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}",  // NetFwPolicy2
    L"{DCB00C01-570F-4A9B-8D69-199FDBA5723B}",  // NetworkListManager
};

std::wstring ClassKey(const wchar_t* clsid) { return std::wstring(L"Software\\Classes\\CLSID\\") + clsid; }

void SetDefault(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
            ERROR_SUCCESS);
  ::RegSetValueExW(k, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(k);
}

// fake_netfw.dll of this build in place of the system's firewall policy and
// network list while the object lives. It serves its values to this process
// only while FAKE_NETFW is set.
class FakeNetFw {
 public:
  FakeNetFw() {
    base::Result<std::string> self = SelfPath();
    if (!self.ok()) {
      ADD_FAILURE() << self.error().text();
      return;
    }
    std::string dll = self->substr(0, self->find_last_of('\\')) + "\\fake_netfw.dll";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Widen(dll)))) << dll;
    SetDefault(ClassKey(kFake) + L"\\InprocServer32", L"", Widen(dll));
    SetDefault(ClassKey(kFake) + L"\\InprocServer32", L"ThreadingModel", L"Both");
    for (const wchar_t* real : kReal) SetDefault(ClassKey(real) + L"\\TreatAs", L"", kFake);
  }
  ~FakeNetFw() {
    for (const wchar_t* real : kReal) {
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (ClassKey(real) + L"\\TreatAs").c_str());
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey(kFake).c_str());
  }
  FakeNetFw(const FakeNetFw&) = delete;
  FakeNetFw& operator=(const FakeNetFw&) = delete;
};

class FakeNetFwTest : public ::testing::Test {
 protected:
  void SetUp() override { Setenv("FAKE_NETFW", "1"); }
  void TearDown() override {
    for (const char* name : {"FAKE_NETFW", "FAKE_FIREWALL_PROFILES", "FAKE_FIREWALL_RULES",
                             "FAKE_NETWORKS", "FAKE_NETFW_FAIL"}) {
      Unsetenv(name);
    }
  }
  FakeNetFw fake_;
};

TEST_F(FakeNetFwTest, ReadsTheProfilesAndEveryRule) {
  Setenv("FAKE_FIREWALL_PROFILES", "5");
  Setenv("FAKE_FIREWALL_RULES",
         "Veltrane LAN relay|C:\\Program Files\\Veltrane\\veltrane-host.exe|1|1|1|2;"
         "Any program, all profiles||0|1|0|2147483647;"
         "J\xC3\xBCrgen \xE2\x82\xAC|C:\\x.exe|1|0|1|4");
  base::Result<Firewall> fw = ReadFirewall();
  ASSERT_TRUE(fw.ok()) << fw.error().text();
  EXPECT_EQ(fw->enabled_profiles, 5u);
  ASSERT_EQ(fw->rules.size(), 3u);
  const FirewallRule& relay = fw->rules[0];
  EXPECT_EQ(relay.name, "Veltrane LAN relay");
  EXPECT_EQ(relay.program, "C:\\Program Files\\Veltrane\\veltrane-host.exe");
  EXPECT_TRUE(relay.enabled && relay.inbound && relay.allow);
  EXPECT_EQ(relay.profiles, 2u);
  const FirewallRule& any = fw->rules[1];
  EXPECT_EQ(any.program, "");  // no program: every one
  EXPECT_FALSE(any.enabled);
  EXPECT_TRUE(any.inbound);
  EXPECT_FALSE(any.allow);
  EXPECT_EQ(any.profiles, 7u);  // NET_FW_PROFILE2_ALL
  EXPECT_EQ(fw->rules[2].name, "J\xC3\xBCrgen \xE2\x82\xAC");
  EXPECT_FALSE(fw->rules[2].inbound);

  Setenv("FAKE_FIREWALL_RULES", "");
  fw = ReadFirewall();
  ASSERT_TRUE(fw.ok()) << fw.error().text();
  EXPECT_THAT(fw->rules, IsEmpty());
}

TEST_F(FakeNetFwTest, ReadsTheConnectedNetworksAndTheirCategory) {
  Setenv("FAKE_NETWORKS", "Home|1;Caf\xC3\xA9 Wi-Fi|0;corp.example|2");
  base::Result<std::vector<ConnectedNetwork>> networks = ConnectedNetworks();
  ASSERT_TRUE(networks.ok()) << networks.error().text();
  ASSERT_EQ(networks->size(), 3u);
  EXPECT_EQ((*networks)[0].name, "Home");
  EXPECT_EQ((*networks)[0].category, Category::kPrivate);
  EXPECT_EQ((*networks)[1].name, "Caf\xC3\xA9 Wi-Fi");
  EXPECT_EQ((*networks)[1].category, Category::kPublic);
  EXPECT_EQ((*networks)[2].category, Category::kDomain);

  Setenv("FAKE_NETWORKS", "");
  networks = ConnectedNetworks();
  ASSERT_TRUE(networks.ok()) << networks.error().text();
  EXPECT_THAT(*networks, IsEmpty());
}

// A refusal of the system (here E_ACCESSDENIED) is an error naming the step
// and the system's code, never a partial answer.
TEST_F(FakeNetFwTest, AFailureIsAnErrorWithTheSystemsCode) {
  Setenv("FAKE_FIREWALL_RULES", "a|||1|1|1|7");
  Setenv("FAKE_NETWORKS", "Home|1");
  Setenv("FAKE_NETFW_FAIL", "80070005");
  base::Result<Firewall> fw = ReadFirewall();
  ASSERT_FALSE(fw.ok());
  EXPECT_THAT(fw.error().text(), StartsWith("reading the firewall state: "));
  EXPECT_THAT(fw.error().text(), EndsWith(" (0x80070005)"));
  base::Result<std::vector<ConnectedNetwork>> networks = ConnectedNetworks();
  ASSERT_FALSE(networks.ok());
  EXPECT_THAT(networks.error().text(), StartsWith("reading the connected networks: "));
}

// The system's own classes: whatever they answer is read whole or refused
// with a clear error, never a crash. (Wine 8 implements no firewall state,
// so the read fails there; it lists every adapter as a connected network of
// the category Public, without a name.)
TEST(SystemNetFw, AnswersOrFailsClearly) {
  base::Result<Firewall> fw = ReadFirewall();
  if (fw.ok()) {
    EXPECT_EQ(fw->enabled_profiles & ~7u, 0u);
    for (const FirewallRule& r : fw->rules) EXPECT_EQ(r.profiles & ~7u, 0u) << r.name;
  } else {
    EXPECT_THAT(fw.error().text(), AnyOf(StartsWith("opening the firewall policy: "),
                                         StartsWith("reading the firewall state: "),
                                         StartsWith("reading the firewall rules: ")));
    EXPECT_THAT(fw.error().text(), EndsWith(")"));
  }
  base::Result<std::vector<ConnectedNetwork>> networks = ConnectedNetworks();
  EXPECT_TRUE(networks.ok()) << networks.error().text();

  // The stand-in in place, but not asked for: the system's answers again.
  FakeNetFw fake;
  base::Result<Firewall> fw_again = ReadFirewall();
  ASSERT_EQ(fw_again.ok(), fw.ok());
  if (fw.ok()) {
    EXPECT_EQ(fw_again->enabled_profiles, fw->enabled_profiles);
    EXPECT_EQ(fw_again->rules.size(), fw->rules.size());
  } else {
    EXPECT_EQ(fw_again.error().text(), fw.error().text());
  }
  base::Result<std::vector<ConnectedNetwork>> networks_again = ConnectedNetworks();
  ASSERT_TRUE(networks_again.ok()) << networks_again.error().text();
  EXPECT_EQ(networks_again->size(), networks->size());
}

}  // namespace
}  // namespace platform

#endif  // _WIN32
