// The memory address space of the Modbus driver: it builds its tree from the thirteen
// address-space tables of the configuration database and applies the rows written and deleted
// while the server runs. It registers the port class when it starts and makes Modbus tags
// (CZudaraVidTag) for its data items; other leaves (the port class items) get the memory address
// space's own. Its nodes are the driver's (modbusrtunodes.h).
//
// Tables, in the order an exchange reads them, with the node each row becomes and its place:
//
//   Template1FoldersRoot    CModbusOPCClassBranchRoot       a class ("Template1FoldersRoot", ID)
//   Template1Folders        CModbusOPCClassBranchFolder     its parent folder (column 3), or the
//                                                           root of column 2 when that is 0
//   Template1DataItemsRoot  CZudaraVidDataItem              the Template1 root of its parent ID
//   Template1DataItems      CZudaraVidDataItem              the Template1 folder of its parent ID
//   Template2...            the same, with CModbusOPCClassBranch2DataItem for the items
//   Ports                   CZudaraVidPort                  the root
//   Devices                 CZudaraVidDevice                the port of column 2
//   Folders                 CModbusOPCFolder                its parent folder (column 3), or the
//                                                           device of column 2 when it is NULL/0
//   DataItemsRoot           CZudaraVidDataItem              the device of its parent ID
//   DataItems               CZudaraVidDataItem              the folder of its parent ID
//
// Per table the address space keeps a position map (row ID → node), the last sequences applied
// from its "$" and "$Del$" counters, and the IDs of the rows left out.
//
// An exchange (DBExchange): without ChangesOnly the tree below the root is cleared (the
// template classes are unregistered) and every row is read; with it, for each table in turn,
// the rows deleted since the last exchange are removed (DeletedObjects between the last
// deletion sequence + 1 and the "$Del$" counter), then the rows written since (by Sequence, up
// to the "$" counter) are applied: a row whose ID is in the position map is applied again to its
// node in place, a new one makes a node, applies the row and puts the node in its place. A table
// whose counter is missing (0) is read by the full build only.
//
// One bad row never hides the good ones. A row that cannot be applied, because its owner is not
// in the position map, a folder's parent folder is not loaded, its node cannot take its place or
// the data layer refuses it, is traced (the text of its failure, then its table and ID), left
// out with everything that hangs below it, and read again by its ID at every later exchange
// until it applies or is deleted; the exchange goes on and answers S_FALSE. A folder whose
// parent folder comes later in the same exchange (a higher ID) is applied once the parent is. A
// deletion of a row that is not loaded (written and deleted between two exchanges) removes
// nothing and is traced at level 1. A row applied again whose parent column names another
// parent moves its node there. A node taken out of the tree takes the nodes below it out of the
// position maps: their rows are left out until their owner comes back or they are deleted.
//
// Tags follow the tree: at the end of each exchange (COPCMemoryAS::FollowTags) the tags whose
// item IDs are gone go BAD with the configuration-error quality, and those whose item, device or
// folder row was applied again take its settings. Ports and devices taken out of the tree leave
// the Modbus scanner (modbusrtunodes.h).
//
// Threads and locks: the configuration runs the exchange under its lock, one at a time, so the
// exchange state below needs no lock of its own. Rows are fetched with no tree lock held; each
// node operation takes the tree lock for its own step only, so clients browse, resolve and read
// while the exchange waits for the database.
#pragma once

#include <array>
#include <set>
#include <unordered_map>

#include "runtimelib/opcmemoryas.h"
#include "zudaravid/runtime/modbusrtunodes.h"

class CZudaraVidMemoryAS : public COPCMemoryAS {
 public:
  // The address-space tables in exchange order.
  static constexpr size_t kTableCount = 13;
  static const char* TableName(size_t table);

  // Registers the port class (RegisterSerialPortClass).
  HRESULT Initialize() override;
  // See the header comment. E_NOTIMPL for writing, E_INVALIDARG for another direction;
  // E_UNEXPECTED without a configuration; the session's failure ("Failed opening session in
  // DBExchange."); E_OUTOFMEMORY; S_FALSE when rows or tables were left out; S_OK.
  HRESULT DBExchange(const CDataSource& source, DWORD direction, LONG configurationSequence,
                     BOOL changesOnly) override;

  // The IDs of a table's rows left out by the exchanges so far (for diagnostics and tests).
  std::set<LONG> GetLeftOutRows(size_t table) const;

 protected:
  HRESULT CreateTagObject(const COPCPosition::Path& path, ComPtr<IOPCTKTag>* tag) override;

 private:
  class Exchange;

  struct TableState {
    std::unordered_map<LONG, ComPtr<COPCMemoryNode>> positions;  // row ID → node
    LONG lastChange = 0;    // the last "$" counter value applied
    LONG lastDeletion = 0;  // the last "$Del$" counter value applied
    std::set<LONG> leftOut;
  };

  // Used by DBExchange only (see the header comment).
  std::array<TableState, kTableCount> m_Tables;
};
