// Row record of the six data item tables (DataItems, DataItemsRoot, Template1DataItems,
// Template1DataItemsRoot, Template2DataItems, Template2DataItemsRoot): one data item per row,
// the same 37 columns by position in all six. The columns marked "not read" belong to the
// configuration tool: the server never looks at them, they only keep the later columns in their
// places.
#pragma once

#include "platform/db/dbrecord.h"

inline constexpr char kDataItemsTable[] = "DataItems";
inline constexpr char kDataItemsRootTable[] = "DataItemsRoot";
inline constexpr char kTemplate1DataItemsTable[] = "Template1DataItems";
inline constexpr char kTemplate1DataItemsRootTable[] = "Template1DataItemsRoot";
inline constexpr char kTemplate2DataItemsTable[] = "Template2DataItems";
inline constexpr char kTemplate2DataItemsRootTable[] = "Template2DataItemsRoot";

struct CDataItemsRecord {
  LONG m_ID;                              //  1 long: row key
  LONG m_ParentID;                        //  2 long: device, folder, template root or folder
  char m_Name[DBTextBytes(51)];           //  3 text(51)
  LONG m_Sequence;                        //  4 long
                                          //  5 yes/no: not read
  BOOL m_SimulationFlag;                  //  6 yes/no
  LONG m_SimulationSignalID;              //  7 long, nullable: ID of a SimulationSignals row
  DBSTATUS m_SimulationSignalIDStatus;
  BOOL m_ArrayFlag;                       //  8 yes/no
  LONG m_ArrayDimension1;                 //  9 long
  LONG m_ArrayElementCount;               // 10 long: low 16 bits used
  BOOL m_InitialValueFlag;                // 11 yes/no
  char m_InitialValue[DBTextBytes(256)];  // 12 text(256): converted to the item's type
  BOOL m_ConversionFlag;                  // 13 yes/no
  LONG m_ConversionID;                    // 14 long, nullable: ID of a Conversions row; 0 none
  DBSTATUS m_ConversionIDStatus;
                                          // 15-19 text(51): not read
                                          // 20, 21 long: not read
                                          // 22 yes/no: not read
                                          // 23-26 text(51): not read
  LONG m_DataKind;                        // 27 long: 0 coils, 1 discrete inputs,
                                          //    3 input registers, 4 holding registers
  LONG m_Address;                         // 28 long: 1-based; low 16 bits used
  BOOL m_BitField;                        // 29 yes/no
  LONG m_BitOffset;                       // 30 long: encoding option 1, low byte used
  LONG m_BitCount;                        // 31 long: encoding option 2, low byte used
  LONG m_DataTypeCode;                    // 32 long: 1, 3, 4, 7, 8, 10 or 16
  LONG m_DataLength;                      // 33 long: string length in bytes; low 16 bits used
  BOOL m_ItemFlag;                        // 34 yes/no: stored on the item
  char m_ItemText[DBTextBytes(51)];       // 35 text(51): stored on the item
  LONG m_DigitalAlarmDefinitionID;        // 36 long, nullable: 0 none
  DBSTATUS m_DigitalAlarmDefinitionIDStatus;
  LONG m_LimitAlarmDefinitionID;          // 37 long, nullable: 0 none
  DBSTATUS m_LimitAlarmDefinitionIDStatus;

  static const DBRecordLayout kLayout;
};
