#include "zudaravid/runtime/modbusrtumemoryas.h"

#include <string>
#include <type_traits>
#include <vector>

#include "commonfiles/deletedobjects.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcconfiguration.h"
#include "zudaravid/runtime/modbusrtutag.h"

using memorytree::AsBranch;

namespace {

enum Table : size_t {
  kT1Root,
  kT1Folders,
  kT1ItemsRoot,
  kT1Items,
  kT2Root,
  kT2Folders,
  kT2ItemsRoot,
  kT2Items,
  kPorts,
  kDevices,
  kFolders,
  kItemsRoot,
  kItems,
};

struct TableInfo {
  const char* name;
  const char16_t* wideName;  // the same, as nodes and classes carry it
};

constexpr TableInfo kTables[CZudaraVidMemoryAS::kTableCount] = {
    {kTemplate1FoldersRootTable, u"Template1FoldersRoot"},
    {kTemplate1FoldersTable, u"Template1Folders"},
    {kTemplate1DataItemsRootTable, u"Template1DataItemsRoot"},
    {kTemplate1DataItemsTable, u"Template1DataItems"},
    {kTemplate2FoldersRootTable, u"Template2FoldersRoot"},
    {kTemplate2FoldersTable, u"Template2Folders"},
    {kTemplate2DataItemsRootTable, u"Template2DataItemsRoot"},
    {kTemplate2DataItemsTable, u"Template2DataItems"},
    {kPortsTable, u"Ports"},
    {kDevicesTable, u"Devices"},
    {kFoldersTable, u"Folders"},
    {kDataItemsRootTable, u"DataItemsRoot"},
    {kDataItemsTable, u"DataItems"},
};

bool IsTemplateRoot(size_t table) { return table == kT1Root || table == kT2Root; }

// The table whose rows own the rows of a data item table.
size_t OwnerOfItems(size_t table) {
  switch (table) {
    case kT1ItemsRoot: return kT1Root;
    case kT1Items: return kT1Folders;
    case kT2ItemsRoot: return kT2Root;
    case kT2Items: return kT2Folders;
    case kItemsRoot: return kDevices;
    default: return kFolders;
  }
}

// Where a row's node goes: registered as a class (a template root), or below `parent`, which is
// null when the owner the row names is not loaded. `sibling`: that owner is a row of the row's
// own table (a parent folder), which may come later in the same exchange.
struct Placement {
  bool isClass = false;
  COPCMemoryNode* parent = nullptr;
  bool sibling = false;
};

}  // namespace

// One run of DBExchange over the tables.
class CZudaraVidMemoryAS::Exchange {
 public:
  Exchange(CZudaraVidMemoryAS* as, IOPCTKConfiguration* configuration, BOOL changesOnly)
      : m_AS(as), m_Configuration(configuration), m_ChangesOnly(changesOnly) {
    m_Context = {as, configuration};
    (void)as->GetRoot(m_RootBranch.ReleaseAndGetAddressOf());
    m_Root = COPCMemoryNode::FromUnknown(m_RootBranch.Get());
  }

  // The full build's start: an empty tree, no template classes, empty position maps.
  void Clear() {
    ComPtr<IOPCTKMemoryRoot> root;
    if (SUCCEEDED(m_RootBranch.As(&root))) {
      (void)root->Clear();  // ports close and devices release their states meanwhile
    }
    for (size_t table : {kT1Root, kT2Root}) {
      for (const auto& [id, node] : m_AS->m_Tables[table].positions) {
        (void)m_AS->UnregisterClass(kTables[table].wideName, static_cast<DWORD>(id));
      }
    }
    for (TableState& state : m_AS->m_Tables) {
      state.positions.clear();
      state.leftOut.clear();
      state.lastChange = 0;
    }
  }

  // Every table in order; E_OUTOFMEMORY ends the run.
  HRESULT Run(const CSession& session) {
    HRESULT hr = S_OK;
    for (size_t table = 0; table < kTableCount && SUCCEEDED(hr); ++table) {
      hr = Deletions(session, table);
      if (FAILED(hr)) break;
      switch (table) {
        case kT1Root:
        case kT2Root: hr = Rows<CTemplateRootsRecord>(session, table); break;
        case kT1Folders:
        case kT2Folders: hr = Rows<CTemplateFoldersRecord>(session, table); break;
        case kPorts: hr = Rows<CPortsRecord>(session, table); break;
        case kDevices: hr = Rows<CDevicesRecord>(session, table); break;
        case kFolders: hr = Rows<CFoldersRecord>(session, table); break;
        default: hr = Rows<CDataItemsRecord>(session, table); break;
      }
    }
    if (FAILED(hr)) return hr;
    return m_LeftOut ? S_FALSE : S_OK;
  }

  const std::set<IUnknown*>& Reapplied() const { return m_Reapplied; }

 private:
  static void Trace(HRESULT hr, const char* text, size_t table, LONG id) {
    ZV_TRACE_HR(0, hr, "%s Table \"%s\", ID %ld.", text, kTables[table].name,
                static_cast<long>(id));
  }

  TableState& State(size_t table) { return m_AS->m_Tables[table]; }

  void LeaveOut(size_t table, LONG id) {
    State(table).leftOut.insert(id);
    m_LeftOut = true;
  }

  // A counter of the configuration's sequence map; 0 when the database has none.
  LONG Counter(const char* prefix, size_t table) {
    LONG value = 0;
    if (FAILED(m_Configuration->GetSequence(
            WString(Utf8ToWide(prefix)) + kTables[table].wideName, &value))) {
      value = 0;
    }
    return value;
  }

  COPCMemoryNode* Find(size_t table, LONG id) {
    const auto& positions = State(table).positions;
    auto found = positions.find(id);
    return found == positions.end() ? nullptr : found->second.Get();
  }

  Placement Place(size_t, const CTemplateRootsRecord&) { return {true, nullptr, false}; }
  Placement Place(size_t table, const CTemplateFoldersRecord& row) {
    if (row.m_ParentFolderID != 0) return {false, Find(table, row.m_ParentFolderID), true};
    return {false, Find(table - 1, row.m_TemplateRootID), false};
  }
  Placement Place(size_t table, const CDataItemsRecord& row) {
    return {false, Find(OwnerOfItems(table), row.m_ParentID), false};
  }
  Placement Place(size_t, const CPortsRecord&) { return {false, m_Root, false}; }
  Placement Place(size_t, const CDevicesRecord& row) {
    return {false, Find(kPorts, row.m_PortID), false};
  }
  Placement Place(size_t, const CFoldersRecord& row) {
    const LONG parent =
        row.m_ParentFolderIDStatus == DBSTATUS_S_ISNULL ? 0 : row.m_ParentFolderID;
    if (parent != 0) return {false, Find(kFolders, parent), true};
    return {false, Find(kDevices, row.m_DeviceID), false};
  }

  // --- Deletions ---

  HRESULT Deletions(const CSession& session, size_t table) {
    TableState& state = State(table);
    const LONG counter = Counter("$Del$", table);
    if (!m_ChangesOnly || counter <= state.lastDeletion) {
      state.lastDeletion = counter;
      return S_OK;
    }
    LONG tableID = 0;
    HRESULT hr = m_Configuration->GetTableID(kTables[table].wideName, &tableID);
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "Failed reading table ID for table \"%s\" in DBExchange.",
                  kTables[table].name);
      m_LeftOut = true;
      return S_OK;  // the deletions are read again by the next exchange
    }
    COPCTableLoader loader;
    hr = loader.OpenDeleted(session, tableID, state.lastDeletion + 1, counter);
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "Failed opening deleted loader for \"%s\" in DBExchange.",
                  kTables[table].name);
      m_LeftOut = true;
      return hr == E_OUTOFMEMORY ? hr : S_OK;
    }
    hr = loader.Run<CDeletedObjectsRecord>(
        [&](const CDeletedObjectsRecord& row) { return DeleteRow(table, row); });
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "Failed loading deleted rows in DBExchange.");
      m_LeftOut = true;
      return hr == E_OUTOFMEMORY ? hr : S_OK;
    }
    state.lastDeletion = counter;
    return S_OK;
  }

  HRESULT DeleteRow(size_t table, const CDeletedObjectsRecord& row) {
    if (row.m_ObjectIDStatus == DBSTATUS_S_ISNULL) return S_OK;  // names no row
    TableState& state = State(table);
    const LONG id = row.m_ObjectID;
    state.leftOut.erase(id);
    auto found = state.positions.find(id);
    if (found == state.positions.end()) {
      // Written and deleted between two exchanges, or never applied: nothing to remove.
      ZV_TRACE(1, "Deleted row %ld of \"%s\" is not loaded in DBExchange.",
               static_cast<long>(id), kTables[table].name);
      return S_OK;
    }
    ComPtr<COPCMemoryNode> node = std::move(found->second);
    state.positions.erase(found);
    const HRESULT hr =
        IsTemplateRoot(table)
            ? m_AS->UnregisterClass(kTables[table].wideName, static_cast<DWORD>(id))
            : m_AS->RemoveNode(node.Get());
    if (FAILED(hr)) Trace(hr, "Failed removing node in DBExchange.", table, id);
    TakeOutBelow(node.Get());
    return S_OK;
  }

  // The rows of the nodes below a node that left the tree leave their position maps: they have
  // lost their owner, and are left out until it comes back or they are deleted too.
  void TakeOutBelow(COPCMemoryNode* top) {
    struct Below {
      COPCMemoryNode* node;
      WString table;
      LONG id;
    };
    std::vector<Below> below;
    {
      CTreeReadLock lock;
      std::vector<COPCMemoryNode*> pending{top};
      while (!pending.empty()) {
        COPCMemoryBranch* branch = AsBranch(pending.back());
        pending.pop_back();
        if (branch == nullptr) continue;
        for (const auto& [name, child] : branch->ChildrenLocked()) {
          pending.push_back(child.Get());
          if (auto* row = dynamic_cast<CModbusRowNode*>(child.Get())) {
            WString table;
            (void)child->GetTableName(&table);
            below.push_back({child.Get(), std::move(table), row->GetRowID()});
          }
        }
      }
    }
    for (const Below& entry : below) {
      for (size_t table = 0; table < kTableCount; ++table) {
        if (entry.table != kTables[table].wideName) continue;
        auto& positions = State(table).positions;
        auto found = positions.find(entry.id);
        if (found != positions.end() && found->second.Get() == entry.node) {
          positions.erase(found);
          State(table).leftOut.insert(entry.id);
        }
      }
    }
  }

  // --- Rows ---

  template <class Record>
  HRESULT Rows(const CSession& session, size_t table) {
    TableState& state = State(table);
    const char* name = kTables[table].name;
    const LONG counter = Counter("$", table);
    const LONG low = m_ChangesOnly ? state.lastChange : OPCTK_FULL_LOAD_LOW;
    const LONG high = m_ChangesOnly ? counter : OPCTK_FULL_LOAD_HIGH;

    // The rows read in this exchange, kept only when rows left out before are to be read again.
    const bool retrying = m_ChangesOnly && !state.leftOut.empty();
    std::set<LONG> fetched;
    std::vector<Record> deferred;
    auto apply = [&](const Record& row) -> HRESULT {
      if (retrying) fetched.insert(row.m_ID);
      return ApplyRow(table, row, &deferred);
    };
    // Runs a loader over `apply`; rows the data layer refuses are left out.
    auto run = [&](COPCTableLoader& loader) -> HRESULT {
      std::set<LONG> refused;
      HRESULT hr = loader.Run<Record>(apply, &refused);
      for (LONG id : refused) {
        fetched.insert(id);
        LeaveOut(table, id);
      }
      if (FAILED(hr)) ZV_TRACE_HR(0, hr, "Failed loading rows in DBExchange.");
      return hr;
    };

    if (high > low) {
      COPCTableLoader loader;
      HRESULT hr = loader.Open(session, name, low, high);
      if (FAILED(hr)) {
        ZV_TRACE_HR(0, hr, "Failed opening loader for \"%s\" in DBExchange.", name);
      } else {
        hr = run(loader);
      }
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) {
        m_LeftOut = true;  // the rows are read again by the next exchange
      } else if (counter != 0) {
        state.lastChange = counter;
      }
    }

    // Rows left out before and not read above are read again by their IDs; an ID that does not
    // come back has no row any more.
    std::set<LONG> retry;
    if (retrying) {
      for (LONG id : state.leftOut) {
        if (fetched.count(id) == 0) retry.insert(id);
      }
    }
    if (!retry.empty()) {
      COPCTableLoader loader;
      HRESULT hr = loader.OpenByIDs(session, name, retry);
      if (FAILED(hr)) {
        ZV_TRACE_HR(0, hr, "Failed opening loader for \"%s\" in DBExchange.", name);
      } else {
        hr = run(loader);
      }
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) {
        m_LeftOut = true;
      } else {
        for (LONG id : retry) {
          if (fetched.count(id) == 0) state.leftOut.erase(id);
        }
      }
    }

    // Folders whose parent folder came later: applied as their parents arrive.
    for (bool progress = true; progress && !deferred.empty();) {
      progress = false;
      std::vector<Record> waiting;
      waiting.swap(deferred);
      for (const Record& row : waiting) {
        if (Place(table, row).parent == nullptr) {
          deferred.push_back(row);
          continue;
        }
        progress = true;
        const HRESULT hr = ApplyRow(table, row, &deferred);
        if (FAILED(hr)) return hr;
      }
    }
    for (const Record& row : deferred) {
      Trace(E_INVALIDARG, "Failed to find recursive parent in DBExchange.", table, row.m_ID);
      LeaveOut(table, row.m_ID);
    }
    return S_OK;
  }

  // Applies one row; a row that cannot be applied is traced and left out (S_OK: the loader
  // goes on), a folder waiting for a parent folder of its own table is deferred. E_OUTOFMEMORY.
  template <class Record>
  HRESULT ApplyRow(size_t table, const Record& row, std::vector<Record>* deferred) {
    const Placement placement = Place(table, row);
    if (!placement.isClass && placement.parent == nullptr) {
      if (placement.sibling) {
        deferred->push_back(row);
      } else {
        Trace(E_INVALIDARG, "Failed adding node in DBExchange.", table, row.m_ID);
        LeaveOut(table, row.m_ID);
      }
      return S_OK;
    }
    HRESULT hr;
    if constexpr (std::is_same_v<Record, CTemplateRootsRecord>) {
      hr = ApplyNodeRow<CModbusOPCClassBranchRoot>(table, row, placement);
    } else if constexpr (std::is_same_v<Record, CTemplateFoldersRecord>) {
      hr = ApplyNodeRow<CModbusOPCClassBranchFolder>(table, row, placement);
    } else if constexpr (std::is_same_v<Record, CPortsRecord>) {
      hr = ApplyNodeRow<CZudaraVidPort>(table, row, placement);
    } else if constexpr (std::is_same_v<Record, CDevicesRecord>) {
      hr = ApplyNodeRow<CZudaraVidDevice>(table, row, placement);
    } else if constexpr (std::is_same_v<Record, CFoldersRecord>) {
      hr = ApplyNodeRow<CModbusOPCFolder>(table, row, placement);
    } else if (table == kT2ItemsRoot || table == kT2Items) {
      hr = ApplyNodeRow<CModbusOPCClassBranch2DataItem>(table, row, placement);
    } else {
      hr = ApplyNodeRow<CZudaraVidDataItem>(table, row, placement);
    }
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) LeaveOut(table, row.m_ID);
    return S_OK;
  }

  // Makes or finds the row's node, applies the row and puts a new node in its place (or moves
  // one whose parent changed). The failure of a step is traced and returned.
  template <class Node, class Record>
  HRESULT ApplyNodeRow(size_t table, const Record& row, const Placement& placement) {
    TableState& state = State(table);
    const LONG id = row.m_ID;
    ComPtr<Node> node;
    auto found = state.positions.find(id);
    const bool isNew = found == state.positions.end();
    if (!isNew) {
      node = dynamic_cast<Node*>(found->second.Get());
      ZV_ASSERT(node != NULL);
      if (!node) return E_UNEXPECTED;
    } else {
      HRESULT hr = CreateComObject(&node);
      if (FAILED(hr)) {
        Trace(hr, "Failed creating node in DBExchange.", table, id);
        return hr;
      }
      (void)node->SetAddressSpace(m_AS);
      (void)node->SetTableName(kTables[table].wideName);
    }

    HRESULT hr = node->ApplyRow(row, m_Context);
    if (FAILED(hr)) {
      Trace(hr, "Failed applying row in DBExchange.", table, id);
      return hr;
    }

    if (placement.isClass) {
      if constexpr (std::is_same_v<Node, CModbusOPCClassBranchRoot>) {
        if (isNew) {
          hr = m_AS->RegisterClass(kTables[table].wideName, static_cast<DWORD>(id), node.Get());
        }
      }
    } else if (isNew) {
      hr = AsBranch(placement.parent)->AddChild(node.Get());
    } else {
      hr = Move(node.Get(), placement.parent);
    }
    if (FAILED(hr)) {
      Trace(hr, "Failed adding node in DBExchange.", table, id);
      return hr;
    }
    if (isNew) {
      state.positions.emplace(id, ComPtr<COPCMemoryNode>(node.Get()));
    } else {
      m_Reapplied.insert(node->GetUnknown());
    }
    state.leftOut.erase(id);
    return S_OK;
  }

  // A node applied again whose row names another parent goes there; when it cannot, it stays.
  static HRESULT Move(COPCMemoryNode* node, COPCMemoryNode* parent) {
    ComPtr<IOPCTKMemoryBranch> current;
    (void)node->GetParent(current.ReleaseAndGetAddressOf());
    COPCMemoryBranch* target = AsBranch(parent);
    if (current.Get() == static_cast<IOPCTKMemoryBranch*>(target)) return S_OK;
    if (current) {
      HRESULT hr = current->RemoveChild(node);
      if (FAILED(hr)) return hr;
    }
    HRESULT hr = target->AddChild(node);
    if (FAILED(hr) && current) (void)current->AddChild(node);
    return hr;
  }

  CZudaraVidMemoryAS* m_AS;
  IOPCTKConfiguration* m_Configuration;
  BOOL m_ChangesOnly;
  CModbusRowContext m_Context;
  ComPtr<IOPCTKMemoryBranch> m_RootBranch;
  COPCMemoryNode* m_Root = nullptr;  // m_RootBranch's node
  std::set<IUnknown*> m_Reapplied;   // nodes whose rows were applied again
  bool m_LeftOut = false;            // a row or table was left out
};

const char* CZudaraVidMemoryAS::TableName(size_t table) {
  return table < kTableCount ? kTables[table].name : "";
}

HRESULT CZudaraVidMemoryAS::Initialize() { return RegisterSerialPortClass(this); }

HRESULT CZudaraVidMemoryAS::DBExchange(const CDataSource& source, DWORD direction, LONG,
                                       BOOL changesOnly) {
  HRESULT hr = CheckDBExchangeDirection(direction);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKConfiguration> configuration;
  if (GetConfiguration(configuration.ReleaseAndGetAddressOf()) != S_OK) return E_UNEXPECTED;

  Exchange exchange(this, configuration.Get(), changesOnly);
  if (!changesOnly) exchange.Clear();
  CSession session;
  hr = session.Open(source);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "Failed opening session in DBExchange.");
    (void)FollowTags({});
    return hr;
  }
  const HRESULT result = exchange.Run(session);
  const HRESULT followed = FollowTags(exchange.Reapplied());
  if (FAILED(result)) return result;
  return FAILED(followed) ? followed : result;
}

std::set<LONG> CZudaraVidMemoryAS::GetLeftOutRows(size_t table) const {
  return table < kTableCount ? m_Tables[table].leftOut : std::set<LONG>{};
}

HRESULT CZudaraVidMemoryAS::CreateTagObject(const COPCPosition::Path& path,
                                            ComPtr<IOPCTKTag>* tag) {
  if (tag == nullptr) return E_POINTER;
  ComPtr<IUnknown> item;
  const bool modbusItem =
      !path.empty() &&
      (SUCCEEDED(path.back()->QueryInterface(IZudaraVidDataItem::kIID,
                                             item.ReleaseAndGetVoidAddressOf())) ||
       SUCCEEDED(path.back()->QueryInterface(IModbusOPCClassBranch2DataItem::kIID,
                                             item.ReleaseAndGetVoidAddressOf())));
  if (!modbusItem) return COPCMemoryAS::CreateTagObject(path, tag);
  ComPtr<CZudaraVidTag> created;
  const HRESULT hr = CreateComObject(&created);
  *tag = created;
  return hr;
}
