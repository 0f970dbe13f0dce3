// IOPCTKAddressSpace: the tree of named nodes whose leaves clients add as items. This header
// holds what the engine needs of it now: creating the tag of a leaf for the scanner, and the
// leaf's metadata for the tag, reached through the tag's position. Browsing, item properties and
// item ID lookups for the OPC objects are added by the address space itself.
//
// A position is the path of nodes from the first level below the root down to a leaf (the tag
// keeps it; element 1 of a Modbus data item's path is its device). Every leaf call below takes
// the leaf node, the last element of that path, as the address space gave it.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct IOPCTKScanner;
struct IOPCTKTag;

// EU types of a leaf (the OPC values).
constexpr DWORD OPC_NOENUM = 0;
constexpr DWORD OPC_ANALOG = 1;
constexpr DWORD OPC_ENUMERATED = 2;

struct IOPCTKAddressSpace : IUnknown {
  static constexpr IID kIID{0x14b5e5cf, 0x5ebf, 0x4e61, {0xa6, 0x63, 0x18, 0x49, 0x02, 0x22, 0xf7, 0x26}};

  // Resolves an item ID and access path to a leaf and creates its tag: identity, scanner and
  // position are set on the new tag (its OpenPosition has run). Called by the scanner only, under
  // its main lock, the first time an item ID is requested. OPC_E_INVALIDITEMID for a malformed
  // ID, OPC_E_UNKNOWNITEMID for an ID that names no leaf, OPC_E_UNKNOWNPATH for an access path
  // the leaf does not accept, E_OUTOFMEMORY.
  virtual HRESULT CreateTag(IOPCTKScanner* scanner, WStringView itemID, WStringView accessPath,
                            IOPCTKTag** tag) = 0;

  // Whether item properties also appear as browsable nodes (the component's ShowPropertyNodes).
  virtual HRESULT SetShowPropertyNodes(BOOL show) = 0;

  // Leaf metadata. propertyId 0 is the leaf's value; other IDs are its item properties.
  // Access rights (OPC_READABLE | OPC_WRITEABLE) of the value (0) or of a property;
  // OPC_E_INVALID_PID for a property the leaf does not have.
  virtual HRESULT GetLeafAccessRights(IUnknown* leaf, DWORD propertyId, DWORD* rights) = 0;
  // The type device values are converted to before they are cached.
  virtual HRESULT GetLeafCanonicalType(IUnknown* leaf, VARTYPE* type) = 0;
  // The type written values are converted to before they reach the device.
  virtual HRESULT GetLeafDeviceType(IUnknown* leaf, VARTYPE* type) = 0;
  // Type and value of an item property (non-zero ID); OPC_E_INVALID_PID when the leaf lacks it.
  virtual HRESULT GetLeafPropertyType(IUnknown* leaf, DWORD propertyId, VARTYPE* type) = 0;
  virtual HRESULT GetLeafPropertyValue(IUnknown* leaf, DWORD propertyId, VARIANT* value) = 0;
  // EU type (OPC_NOENUM, OPC_ANALOG, OPC_ENUMERATED) and EU information (analog: VT_ARRAY|VT_R8
  // with bounds 0..1 holding low and high; enumerated: VT_ARRAY|VT_BSTR; none: VT_EMPTY).
  virtual HRESULT GetLeafEUInfo(IUnknown* leaf, DWORD* euType, VARIANT* euInfo) = 0;
  // The name that groups the leaf's tags into channels (its port, for a Modbus data item);
  // S_FALSE with an empty name when the leaf has none, and the tag then uses the default channel.
  virtual HRESULT GetLeafChannelName(IUnknown* leaf, WString* name) = 0;
};
