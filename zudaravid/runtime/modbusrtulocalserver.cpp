#include "zudaravid/runtime/modbusrtulocalserver.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/broker/activation.h"
#include "platform/broker/registrar.h"
#include "platform/registry/registry.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcmanager.h"
#include "zudaravid/runtime/modbusrtueventserver.h"

namespace {

std::atomic<CZudaraVidModule*> g_Module{nullptr};

// Registration scripts. "%CLSID%", "%APPID%" and "%MODULE%" are replaced when they are applied.

// DA server (resource 100).
constexpr const char* kDAScript = R"(
HKCR
{
  Orvane.ZudaraVidDA.3 = s 'ZudaraVidDA'
  {
    CLSID = s '%CLSID%'
    OPC
    {
      val Vendor = s 'Orvane'
    }
  }
  Orvane.ZudaraVidDA = s 'ZudaraVidDA'
  {
    CLSID = s '%CLSID%'
    CurVer = s 'Orvane.ZudaraVidDA.3'
    OPC
    {
      val Vendor = s 'Orvane'
    }
  }
  NoRemove CLSID
  {
    ForceRemove %CLSID% = s 'ZudaraVidDA'
    {
      ProgID = s 'Orvane.ZudaraVidDA.3'
      VersionIndependentProgID = s 'Orvane.ZudaraVidDA'
      ForceRemove Programmable
      LocalServer32 = s '%MODULE%'
      val AppID = s '%APPID%'
    }
  }
}
)";

// AE server (resource 101).
constexpr const char* kAEScript = R"(
HKCR
{
  Orvane.ZudaraVidAE.1 = s 'ZudaraVidAE'
  {
    CLSID = s '%CLSID%'
  }
  Orvane.ZudaraVidAE = s 'ZudaraVidAE'
  {
    CLSID = s '%CLSID%'
    CurVer = s 'Orvane.ZudaraVidAE.1'
  }
  NoRemove CLSID
  {
    ForceRemove %CLSID% = s 'ZudaraVidAE'
    {
      ProgID = s 'Orvane.ZudaraVidAE.1'
      VersionIndependentProgID = s 'Orvane.ZudaraVidAE'
      ForceRemove Programmable
      LocalServer32 = s '%MODULE%'
      val AppID = s '%APPID%'
    }
  }
}
)";

// Manager (resource 105).
constexpr const char* kManagerScript = R"(
HKCR
{
  Orvane.ZudaraVid.Manager.3 = s 'ZudaraVid OPC Administrator'
  {
    CLSID = s '%CLSID%'
  }
  Orvane.ZudaraVid.Manager = s 'ZudaraVid OPC Administrator'
  {
    CLSID = s '%CLSID%'
    CurVer = s 'Orvane.ZudaraVid.Manager.3'
  }
  NoRemove CLSID
  {
    ForceRemove %CLSID% = s 'ZudaraVid OPC Administrator'
    {
      ProgID = s 'Orvane.ZudaraVid.Manager.3'
      VersionIndependentProgID = s 'Orvane.ZudaraVid.Manager'
      ForceRemove Programmable
      LocalServer32 = s '%MODULE%'
      val AppID = s '%APPID%'
    }
  }
}
)";

// AppID (resource 102).
constexpr const char* kAppIDScript = R"(
HKCR
{
  NoRemove AppID
  {
    %APPID% = s 'ZudaraVid DA and ZudaraVid AE'
    {
      val RunAs = s 'Interactive User'
    }
    ZudaraVid.EXE
    {
      val AppID = s '%APPID%'
    }
  }
}
)";

// A category a class implements. Registration also describes the category ("409": its English
// name); the description is shared with every other server of the category and stays when this
// one unregisters, as the category keys themselves do.
constexpr const char* kCategoryDescriptionScript = R"(
HKCR
{
  NoRemove 'Component Categories'
  {
    NoRemove %CATID%
    {
      val 409 = s '%DESCRIPTION%'
    }
  }
}
)";
constexpr const char* kImplementedCategoryScript = R"(
HKCR
{
  NoRemove CLSID
  {
    NoRemove %CLSID%
    {
      'Implemented Categories'
      {
        %CATID%
      }
    }
  }
}
)";

struct Category {
  const CLSID* clsid;
  const CATID* catid;
  const char16_t* description;
};
constexpr Category kCategories[] = {
    {&CLSID_ZudaraVidServer, &CATID_OPCDAServer10, u"OPC Data Access Servers Version 1.0"},
    {&CLSID_ZudaraVidServer, &CATID_OPCDAServer20, u"OPC Data Access Servers Version 2.0"},
    {&CLSID_ZudaraVidServer, &CATID_OPCDAServer30, u"OPC Data Access Servers Version 3.0"},
    {&CLSID_ZudaraVidAE, &CATID_OPCAEServer10, u"OPC Event Server Version 1.0"},
};

// One step of the registration: a script with its replacements.
struct Step {
  const char* script;
  const char* unregisterScript;  // null: the script itself
  const CLSID* clsid;
  const CATID* catid;
  const char16_t* description;
};

std::vector<Step> RegistrationSteps() {
  std::vector<Step> steps = {
      {kDAScript, nullptr, &CLSID_ZudaraVidServer, nullptr, nullptr},
      {kAEScript, nullptr, &CLSID_ZudaraVidAE, nullptr, nullptr},
      {kManagerScript, nullptr, &CLSID_ZudaraVidManager, nullptr, nullptr},
  };
  for (const Category& category : kCategories) {
    steps.push_back({kCategoryDescriptionScript, "", category.clsid, category.catid,
                     category.description});
    steps.push_back(
        {kImplementedCategoryScript, nullptr, category.clsid, category.catid, nullptr});
  }
  steps.push_back({kAppIDScript, nullptr, nullptr, nullptr, nullptr});
  return steps;
}

WString GuidText(const GUID& guid) { return Utf8ToWide(GuidToString(guid)); }

void AddReplacements(CRegistrar* registrar, const Step& step, const WString& modulePath) {
  registrar->AddReplacement(u"MODULE", modulePath);
  registrar->AddReplacement(u"APPID", GuidText(APPID_ZudaraVid));
  if (step.clsid != nullptr) registrar->AddReplacement(u"CLSID", GuidText(*step.clsid));
  if (step.catid != nullptr) registrar->AddReplacement(u"CATID", GuidText(*step.catid));
  if (step.description != nullptr) registrar->AddReplacement(u"DESCRIPTION", step.description);
}

// The key that stands for HKEY_CLASSES_ROOT: the machine's, or the user's Software\Classes.
class ClassesRoot {
 public:
  HRESULT Open(bool perUser) {
    if (!perUser) return S_OK;
    const LONG rc = RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &m_User,
                                   nullptr);
    return HResultFromRegistry(rc);
  }
  ~ClassesRoot() {
    if (m_User != nullptr) RegCloseKey(m_User);
  }
  HKEY Get() const { return m_User != nullptr ? m_User : HKEY_CLASSES_ROOT; }

 private:
  HKEY m_User = nullptr;
};

HRESULT UnregisterSteps(const std::vector<Step>& steps, size_t count, HKEY root) {
  HRESULT result = S_OK;
  for (size_t i = count; i-- > 0;) {
    const Step& step = steps[i];
    const char* script = step.unregisterScript != nullptr ? step.unregisterScript : step.script;
    if (*script == '\0') continue;
    CRegistrar registrar;
    AddReplacements(&registrar, step, WString());
    const HRESULT hr = registrar.Unregister(script, root);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

}  // namespace

// The manager's class object: one manager for every client, made on first request. The slot
// keeps one reference; each further reference is a client's, and while there is any (a hold of
// the manager counts too) the manager is a lock on the module.
struct CZudaraVidModule::ManagerSlot {
  class CManager final : public COPCManager {
   public:
    CManager(IOPCTKComponent* component, ManagerSlot& slot) : COPCManager(component), m_Slot(slot) {}
    ULONG AddRef() override {
      std::lock_guard<std::recursive_mutex> lock(m_Slot.lock);
      const ULONG count = COPCManager::AddRef();
      if (count == 2) m_Slot.module.Lock();
      return count;
    }
    ULONG Release() override {
      std::lock_guard<std::recursive_mutex> lock(m_Slot.lock);
      const ULONG count = COPCManager::Release();
      if (count == 1) m_Slot.module.Unlock();
      return count;
    }

   private:
    ManagerSlot& m_Slot;
  };

  explicit ManagerSlot(CZudaraVidModule& owner) : module(owner) {}

  HRESULT Create(IOPCTKComponent* component, IUnknown** object) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!manager) {
      const HRESULT hr = CreateComObject(&manager, component, *this);
      if (FAILED(hr)) return hr;
    }
    return manager->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
  }

  // The process ends: clear the holds and let the manager go.
  void Close() {
    ComPtr<CManager> last;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      last = std::move(manager);
    }
    if (last) last->ReleaseHolds();
  }

  CZudaraVidModule& module;
  // Guards `manager`, and keeps each step of the reference count together with the module lock
  // it takes or gives back. Recursive: making the manager and handing it out AddRef it.
  std::recursive_mutex lock;
  ComPtr<CManager> manager;
};

CZudaraVidModule::CZudaraVidModule() : m_Manager(std::make_unique<ManagerSlot>(*this)) {
  g_Module = this;
}

CZudaraVidModule::~CZudaraVidModule() {
  m_Manager->Close();
  g_Module = nullptr;
}

CZudaraVidModule* CZudaraVidModule::Instance() { return g_Module; }

HRESULT CZudaraVidModule::RegisterServer(bool perUser, const std::string& modulePath) {
  ClassesRoot root;
  HRESULT hr = root.Open(perUser);
  if (FAILED(hr)) return hr;
  const std::vector<Step> steps = RegistrationSteps();
  const WString module = Utf8ToWide(modulePath);
  for (size_t i = 0; i < steps.size(); ++i) {
    CRegistrar registrar;
    AddReplacements(&registrar, steps[i], module);
    hr = registrar.Register(steps[i].script, root.Get());
    if (FAILED(hr)) {
      // Whatever earlier steps wrote goes too: a registration is whole or absent.
      (void)UnregisterSteps(steps, i, root.Get());
      return hr;
    }
  }
  return S_OK;
}

HRESULT CZudaraVidModule::UnregisterServer(bool perUser) {
  ClassesRoot root;
  const HRESULT hr = root.Open(perUser);
  if (FAILED(hr)) return hr;
  const std::vector<Step> steps = RegistrationSteps();
  return UnregisterSteps(steps, steps.size(), root.Get());
}

HRESULT CZudaraVidModule::CreateComponent() {
  return RequestZudaraVidComponent(CLSID_ZudaraVidComponent, m_Component.ReleaseAndGetAddressOf());
}

namespace {

// The event server of a client: a lock on the module while it lives.
class CServedZudaraVidEventServer final : public CZudaraVidEventServer {
 public:
  explicit CServedZudaraVidEventServer(CVirtualModuleExeBase& module) : m_Module(module) {
    m_Module.Lock();
  }
  ~CServedZudaraVidEventServer() override { m_Module.Unlock(); }

 private:
  CVirtualModuleExeBase& m_Module;
};

}  // namespace

std::vector<BrokerClass> CZudaraVidModule::ClassObjects() {
  std::vector<BrokerClass> classes;
  // A DA server and each of its groups lock the module (the process's) while they live.
  classes.push_back({CLSID_ZudaraVidServer, [](IUnknown** object) {
                       ComPtr<CZudaraVidServer> server;
                       const HRESULT hr = CreateComObject(&server);
                       *object = SUCCEEDED(hr) ? server->GetUnknown() : nullptr;
                       if (*object != nullptr) (*object)->AddRef();
                       return hr;
                     }});
  classes.push_back({CLSID_ZudaraVidAE, [this](IUnknown** object) {
                       ComPtr<CServedZudaraVidEventServer> server;
                       const HRESULT hr = CreateComObject(&server, *this);
                       *object = SUCCEEDED(hr) ? server->GetUnknown() : nullptr;
                       if (*object != nullptr) (*object)->AddRef();
                       return hr;
                     }});
  classes.push_back({CLSID_ZudaraVidManager, [this](IUnknown** object) {
                       return m_Manager->Create(m_Component.Get(), object);
                     }});
  return classes;
}

HRESULT CZudaraVidModule::RunServer(bool service) {
  RegisterZudaraVidBrokerInterfaces();
  HRESULT hr = CreateComponent();
  if (FAILED(hr)) return hr;
  ModuleExeOptions options;
  options.appId = APPID_ZudaraVid;
  options.service = service;
  const char* configured = std::getenv("ZUDARAVID_RUNTIME_DIR");
  if (configured != nullptr && *configured != '\0') {
    options.folder = configured;
  } else if (service) {
    options.folder = kServiceRuntimeFolder;
  } else {
    options.folder = UserRuntimeFolder();
    if (options.folder.empty()) {
      ZV_TRACE(0, "No runtime folder: neither XDG_RUNTIME_DIR nor /run/user/%u exists",
               static_cast<unsigned>(::getuid()));
      return E_FAIL;
    }
  }
  if (!service) {
    hr = PreparePrivateFolder(options.folder);
    if (FAILED(hr)) return hr;
  }
  options.admitPeer = AdmitSameUserOrGroup;
  // "CallbackTimeout" of the settings key (read now: the component reads its settings only
  // when its first client comes).
  options.callbackTimeoutMs = kDefaultCallbackTimeout;
  (void)m_Component->GetRegistryDWORD(u"CallbackTimeout", &options.callbackTimeoutMs);
  hr = Run(std::move(options), ClassObjects());
  // Every client's object went with the listener; the manager's holds go now, and with the
  // last lock the component stops.
  m_Manager->Close();
  m_Component = nullptr;
  return hr;
}

void CZudaraVidModule::OnStopRequest() {
  if (m_Component) (void)m_Component->ShutdownRequest(u"Service being stopped");
}
