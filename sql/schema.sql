-- The configuration database: every table the server reads, its columns in their physical
-- order, and the bookkeeping rows of an empty configuration.
--
-- The server reads every table with "SELECT *" and takes the columns by position, so the order
-- of the columns below is the file format; only ID, Sequence, TableID and SeqName are used by
-- name. Column types as the server reads them (the row records in commonfiles/ and
-- zudaravid/commonfiles/ bind exactly these):
--   long      INTEGER, signed 32-bit
--   short     INTEGER, signed 16-bit; booleans kept here are -1 (yes) and 0 (no)
--   yes/no    INTEGER, -1 true and 0 false (any other non-zero value also reads as true)
--   double    REAL
--   text(n)   TEXT(n), UTF-8 of at most n-1 characters (not bytes: "ü" is one); SQLite does not
--             enforce the width, the server cuts a longer text after n-1 characters
--   nullable  a long without NOT NULL: NULL is told apart from 0
-- Every other column is NOT NULL: a NULL there makes the server refuse the row, except in the
-- columns marked "not read", which belong to the configuration tool: the server never looks at
-- them, whatever they hold.
--
-- Every configuration table starts with ID (the row key) and, after the name, Sequence: the
-- value of the table's "$" counter in IDSequences when the row was last written.
--
-- A writer (the configuration tool) keeps the bookkeeping in step with every change, in the same
-- transaction as the change:
--   writing a row of table T:  ID of IDSequences row '$T' is the number to hand out; store it in
--                              the row's Sequence and add 1 to it;
--   deleting a row of table T: insert a DeletedObjects row with T's TableID, the number taken the
--                              same way from '$Del$T', and the deleted row's ID (only the thirteen
--                              address-space tables have '$Del$' counters; rows deleted from the
--                              other five are dropped by the server at its next full load).
--
-- Keep the file in the default rollback-journal mode: the server opens it read-only, and a
-- read-only reader of a write-ahead-log file would need write access to its side files.

-- Bookkeeping ---------------------------------------------------------------------------------

-- One row per named counter. The server reads the rows whose name begins with "$": "$" + a table
-- name counts the writes of that table, "$Del$" + a table name its deletions; the last number
-- handed out is ID - 1. An empty configuration has every counter at its start, ID 1.
CREATE TABLE [IDSequences] (
  [SeqName] TEXT(51) PRIMARY KEY NOT NULL,  --  1 text(51): the counter's name
  [ID]      INTEGER NOT NULL DEFAULT 1      --  2 long: the next number to hand out
);

-- One row per configuration table; DeletedObjects refers to tables by these IDs.
CREATE TABLE [TableIDs] (
  [TableID]   INTEGER PRIMARY KEY,       --  1 long
  [TableName] TEXT(51) NOT NULL UNIQUE   --  2 text(51)
);

-- One row per deleted configuration row. The server selects on TableID and Sequence and takes the
-- deleted row's ID from ObjectID (NULL there names no row).
CREATE TABLE [DeletedObjects] (
  [ObjectID]    INTEGER,                     --  1 long, nullable: ID of the deleted row
  [DeletedTime] REAL,                        --  2 double, nullable: when it was deleted (days since 1899-12-30 UTC); not read
  [TableID]     INTEGER NOT NULL DEFAULT 0,  --  3 long: TableID of the row's table
  [Sequence]    INTEGER NOT NULL DEFAULT 0   --  4 long: number drawn from the table's "$Del$" counter
);

-- Address-space tables, in the order the server loads them ------------------------------------

-- Template 1 roots: each row is a template (a class of folders and items).
CREATE TABLE [Template1FoldersRoot] (
  [ID]          INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]    INTEGER NOT NULL DEFAULT 0,     --  2 long: not read
  [Name]        TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]    INTEGER NOT NULL DEFAULT 0,     --  4 long
  [Description] TEXT(256) NOT NULL DEFAULT ''   --  5 text(256): not read
);

CREATE TABLE [Template1Folders] (
  [ID]             INTEGER PRIMARY KEY,           --  1 long: row key
  [TemplateRootID] INTEGER NOT NULL DEFAULT 0,    --  2 long: ID of the root row of the same template
  [ParentFolderID] INTEGER NOT NULL DEFAULT 0,    --  3 long: parent folder inside the template; 0: the root
  [Name]           TEXT(51) NOT NULL DEFAULT '',  --  4 text(51)
  [Sequence]       INTEGER NOT NULL DEFAULT 0,    --  5 long
  [BranchFlag]     INTEGER NOT NULL DEFAULT 0     --  6 yes/no
);

-- Data items, the same 37 columns in all six data item tables.
CREATE TABLE [Template1DataItemsRoot] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

CREATE TABLE [Template1DataItems] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

-- Template 2 roots: each row is a template (a class of folders and items).
CREATE TABLE [Template2FoldersRoot] (
  [ID]          INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]    INTEGER NOT NULL DEFAULT 0,     --  2 long: not read
  [Name]        TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]    INTEGER NOT NULL DEFAULT 0,     --  4 long
  [Description] TEXT(256) NOT NULL DEFAULT ''   --  5 text(256): not read
);

CREATE TABLE [Template2Folders] (
  [ID]             INTEGER PRIMARY KEY,           --  1 long: row key
  [TemplateRootID] INTEGER NOT NULL DEFAULT 0,    --  2 long: ID of the root row of the same template
  [ParentFolderID] INTEGER NOT NULL DEFAULT 0,    --  3 long: parent folder inside the template; 0: the root
  [Name]           TEXT(51) NOT NULL DEFAULT '',  --  4 text(51)
  [Sequence]       INTEGER NOT NULL DEFAULT 0,    --  5 long
  [BranchFlag]     INTEGER NOT NULL DEFAULT 0     --  6 yes/no
);

CREATE TABLE [Template2DataItemsRoot] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

CREATE TABLE [Template2DataItems] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

CREATE TABLE [Ports] (
  [ID]               INTEGER PRIMARY KEY,           --  1 long: row key
  [ParentID]         INTEGER NOT NULL DEFAULT 0,    --  2 long: not read
  [Name]             TEXT(51) NOT NULL DEFAULT '',  --  3 text(51)
  [Sequence]         INTEGER NOT NULL DEFAULT 0,    --  4 long
  [BranchFlag]       INTEGER NOT NULL DEFAULT 0,    --  5 yes/no
  [TransmissionMode] INTEGER NOT NULL DEFAULT 0,    --  6 long: 0 ASCII, 1 RTU
  [PortName]         TEXT(51) NOT NULL DEFAULT '',  --  7 text(51): serial device to open
  [BaudRate]         INTEGER NOT NULL DEFAULT 0,    --  8 long
  [DataBits]         INTEGER NOT NULL DEFAULT 0,    --  9 long: low byte used
  [CtsFlowControl]   INTEGER NOT NULL DEFAULT 0,    -- 10 yes/no
  [ParityCheck]      INTEGER NOT NULL DEFAULT 0,    -- 11 yes/no
  [Parity]           INTEGER NOT NULL DEFAULT 0,    -- 12 long: 0 none, 1 odd, 2 even, 3 mark, 4 space
  [RtsControl]       INTEGER NOT NULL DEFAULT 0,    -- 13 long: 0 disable, 1 enable, 2 handshake, 3 toggle
  [StopBits]         INTEGER NOT NULL DEFAULT 0     -- 14 long: 0 one, 1 one and a half, 2 two
);

CREATE TABLE [Devices] (
  [ID]                  INTEGER PRIMARY KEY,           --  1 long: row key
  [PortID]              INTEGER NOT NULL DEFAULT 0,    --  2 long: ID of the parent port
  [Name]                TEXT(51) NOT NULL DEFAULT '',  --  3 text(51)
  [Sequence]            INTEGER NOT NULL DEFAULT 0,    --  4 long
  [BranchFlag]          INTEGER NOT NULL DEFAULT 0,    --  5 yes/no
  [StationAddress]      INTEGER NOT NULL DEFAULT 0,    --  6 long: low byte used
  [DeviceType]          INTEGER NOT NULL DEFAULT 0,    --  7 long: built-in profile key; 0: the parameter set applies
  [ParameterSetID]      INTEGER,                       --  8 long, nullable: ID of a DeviceParameters row
  [ResponseTimeout]     INTEGER NOT NULL DEFAULT 0,    --  9 long: ms
  [WriteTimeout]        INTEGER NOT NULL DEFAULT 0,    -- 10 long: ms
  [TimeoutsToSuspend]   INTEGER NOT NULL DEFAULT 0,    -- 11 long
  [SuspendPeriod]       INTEGER NOT NULL DEFAULT 0,    -- 12 long: ms
  [MaxBitGap]           INTEGER NOT NULL DEFAULT 0,    -- 13 long: low 16 bits used
  [MaxRegisterGap]      INTEGER NOT NULL DEFAULT 0,    -- 14 long: low 16 bits used
  [UseTemplate1]        INTEGER NOT NULL DEFAULT 0,    -- 15 short: -1: yes
  [Template1RootID]     INTEGER NOT NULL DEFAULT 0,    -- 16 long: ID of a Template1FoldersRoot row; 0: none
  [UseTemplate2]        INTEGER NOT NULL DEFAULT 0,    -- 17 short: -1: yes
  [Template2RootID]     INTEGER NOT NULL DEFAULT 0,    -- 18 long: ID of a Template2FoldersRoot row; 0: none
  [TemplateBaseAddress] INTEGER NOT NULL DEFAULT 0     -- 19 long: low 16 bits used
);

CREATE TABLE [Folders] (
  [ID]                  INTEGER PRIMARY KEY,           --  1 long: row key
  [DeviceID]            INTEGER NOT NULL DEFAULT 0,    --  2 long: ID of the owning device
  [ParentFolderID]      INTEGER,                       --  3 long, nullable: NULL or 0: directly below the device
  [Name]                TEXT(51) NOT NULL DEFAULT '',  --  4 text(51)
  [Sequence]            INTEGER NOT NULL DEFAULT 0,    --  5 long
  [BranchFlag]          INTEGER NOT NULL DEFAULT 0,    --  6 yes/no
  [UseTemplate1]        INTEGER NOT NULL DEFAULT 0,    --  7 short: -1: yes
  [Template1RootID]     INTEGER,                       --  8 long, nullable
  [UseTemplate2]        INTEGER NOT NULL DEFAULT 0,    --  9 short: -1: yes
  [Template2RootID]     INTEGER,                       -- 10 long, nullable
  [TemplateBaseAddress] INTEGER NOT NULL DEFAULT 0     -- 11 long: low 16 bits used
);

CREATE TABLE [DataItemsRoot] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

CREATE TABLE [DataItems] (
  [ID]                       INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,     --  2 long: device, folder, template root or template folder
  [Name]                     TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,     --  4 long
  [ToolFlag5]                INTEGER NOT NULL DEFAULT 0,     --  5 yes/no: not read
  [SimulationFlag]           INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [SimulationSignalID]       INTEGER,                        --  7 long, nullable: ID of a SimulationSignals row
  [ArrayFlag]                INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [ArrayDimension1]          INTEGER NOT NULL DEFAULT 0,     --  9 long
  [ArrayElementCount]        INTEGER NOT NULL DEFAULT 0,     -- 10 long: low 16 bits used
  [InitialValueFlag]         INTEGER NOT NULL DEFAULT 0,     -- 11 yes/no
  [InitialValue]             TEXT(256) NOT NULL DEFAULT '',  -- 12 text(256): converted to the item's type
  [ConversionFlag]           INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [ConversionID]             INTEGER,                        -- 14 long, nullable: ID of a Conversions row; 0: none
  [ToolText15]               TEXT(51) NOT NULL DEFAULT '',   -- 15 text(51): not read
  [ToolText16]               TEXT(51) NOT NULL DEFAULT '',   -- 16 text(51): not read
  [ToolText17]               TEXT(51) NOT NULL DEFAULT '',   -- 17 text(51): not read
  [ToolText18]               TEXT(51) NOT NULL DEFAULT '',   -- 18 text(51): not read
  [ToolText19]               TEXT(51) NOT NULL DEFAULT '',   -- 19 text(51): not read
  [ToolNumber20]             INTEGER NOT NULL DEFAULT 0,     -- 20 long: not read
  [ToolNumber21]             INTEGER NOT NULL DEFAULT 0,     -- 21 long: not read
  [ToolFlag22]               INTEGER NOT NULL DEFAULT 0,     -- 22 yes/no: not read
  [ToolText23]               TEXT(51) NOT NULL DEFAULT '',   -- 23 text(51): not read
  [ToolText24]               TEXT(51) NOT NULL DEFAULT '',   -- 24 text(51): not read
  [ToolText25]               TEXT(51) NOT NULL DEFAULT '',   -- 25 text(51): not read
  [ToolText26]               TEXT(51) NOT NULL DEFAULT '',   -- 26 text(51): not read
  [DataKind]                 INTEGER NOT NULL DEFAULT 0,     -- 27 long: 0 coils, 1 discrete inputs, 3 input registers, 4 holding registers
  [Address]                  INTEGER NOT NULL DEFAULT 0,     -- 28 long: 1-based Modbus address; low 16 bits used
  [BitField]                 INTEGER NOT NULL DEFAULT 0,     -- 29 yes/no
  [BitOffset]                INTEGER NOT NULL DEFAULT 0,     -- 30 long: low byte used
  [BitCount]                 INTEGER NOT NULL DEFAULT 0,     -- 31 long: low byte used
  [DataTypeCode]             INTEGER NOT NULL DEFAULT 0,     -- 32 long: 1, 3, 4, 7, 8, 10 or 16
  [DataLength]               INTEGER NOT NULL DEFAULT 0,     -- 33 long: string length in bytes; low 16 bits used
  [ItemFlag]                 INTEGER NOT NULL DEFAULT 0,     -- 34 yes/no: stored on the item
  [ItemText]                 TEXT(51) NOT NULL DEFAULT '',   -- 35 text(51): stored on the item
  [DigitalAlarmDefinitionID] INTEGER,                        -- 36 long, nullable: 0: none
  [LimitAlarmDefinitionID]   INTEGER                         -- 37 long, nullable: 0: none
);

-- Configuration-wide tables, in the order the server loads them -------------------------------

CREATE TABLE [Conversions] (
  [ID]             INTEGER PRIMARY KEY,           --  1 long: row key
  [ParentID]       INTEGER NOT NULL DEFAULT 0,    --  2 long: not read
  [Name]           TEXT(51) NOT NULL DEFAULT '',  --  3 text(51)
  [Sequence]       INTEGER NOT NULL DEFAULT 0,    --  4 long: selected on by name, not read
  [ConversionType] INTEGER NOT NULL DEFAULT 0,    --  5 long: 0 none, 1 linear, 2 square root
  [EULow]          REAL NOT NULL DEFAULT 0,       --  6 double
  [EUHigh]         REAL NOT NULL DEFAULT 0,       --  7 double
  [RawLow]         REAL NOT NULL DEFAULT 0,       --  8 double
  [RawHigh]        REAL NOT NULL DEFAULT 0,       --  9 double
  [ClampingMode]   INTEGER NOT NULL DEFAULT 0,    -- 10 long: 0 none, 1 EU range, 2 clamp limits
  [ClampLow]       REAL NOT NULL DEFAULT 0,       -- 11 double
  [ClampHigh]      REAL NOT NULL DEFAULT 0        -- 12 double
);

CREATE TABLE [SimulationSignals] (
  [ID]         INTEGER PRIMARY KEY,           --  1 long: row key
  [ParentID]   INTEGER NOT NULL DEFAULT 0,    --  2 long: not read
  [Name]       TEXT(51) NOT NULL DEFAULT '',  --  3 text(51)
  [Sequence]   INTEGER NOT NULL DEFAULT 0,    --  4 long: selected on by name, not read
  [SignalType] INTEGER NOT NULL DEFAULT 0,    --  5 long: 0 read count, 1 write count, 2 random, 3 ramp, 4 sine, 5 square, 6 triangle, 7 step
  [Offset]     REAL NOT NULL DEFAULT 0,       --  6 double: B
  [Amplitude]  REAL NOT NULL DEFAULT 0,       --  7 double: A
  [Period]     REAL NOT NULL DEFAULT 0,       --  8 double: P, seconds
  [Phase]      REAL NOT NULL DEFAULT 0,       --  9 double: phi
  [Split]      REAL NOT NULL DEFAULT 0,       -- 10 double: D, a fraction of the period
  [Steps]      INTEGER NOT NULL DEFAULT 0     -- 11 long: N
);

-- In both alarm definition tables the columns from 5 up to the first sub-condition belong to the
-- definition as a whole (and column 12 of a digital definition); the alarm definitions give them
-- their roles. Their names here only keep their places.
CREATE TABLE [DigitalAlarmDefinitions] (
  [ID]                  INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]            INTEGER NOT NULL DEFAULT 0,     --  2 long: not read
  [Name]                TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]            INTEGER NOT NULL DEFAULT 0,     --  4 long: selected on by name, not read
  [DefinitionValue5]    REAL NOT NULL DEFAULT 0,        --  5 double
  [DefinitionFlag6]     INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [DefinitionText7]     TEXT(256) NOT NULL DEFAULT '',  --  7 text(256)
  [DefinitionFlag8]     INTEGER NOT NULL DEFAULT 0,     --  8 yes/no
  [DefinitionFlag9]     INTEGER NOT NULL DEFAULT 0,     --  9 yes/no
  [Message]             TEXT(256) NOT NULL DEFAULT '',  -- 10 text(256)
  [Severity]            INTEGER NOT NULL DEFAULT 0,     -- 11 long
  [DefinitionFlag12]    INTEGER NOT NULL DEFAULT 0      -- 12 yes/no
);

-- Columns 9 to 28: the sub-conditions "LO_LO", "LO", "HI", "HI_HI", five columns each.
CREATE TABLE [LimitAlarmDefinitions] (
  [ID]                      INTEGER PRIMARY KEY,            --  1 long: row key
  [ParentID]                INTEGER NOT NULL DEFAULT 0,     --  2 long: not read
  [Name]                    TEXT(51) NOT NULL DEFAULT '',   --  3 text(51)
  [Sequence]                INTEGER NOT NULL DEFAULT 0,     --  4 long: selected on by name, not read
  [DefinitionValue5]        REAL NOT NULL DEFAULT 0,        --  5 double
  [DefinitionFlag6]         INTEGER NOT NULL DEFAULT 0,     --  6 yes/no
  [DefinitionText7]         TEXT(256) NOT NULL DEFAULT '',  --  7 text(256)
  [DefinitionValue8]        REAL NOT NULL DEFAULT 0,        --  8 double
  [LoLoEnabled]             INTEGER NOT NULL DEFAULT 0,     --  9 yes/no
  [LoLoLimit]               REAL NOT NULL DEFAULT 0,        -- 10 double
  [LoLoMessage]             TEXT(256) NOT NULL DEFAULT '',  -- 11 text(256)
  [LoLoSeverity]            INTEGER NOT NULL DEFAULT 0,     -- 12 long
  [LoLoAcknowledgeRequired] INTEGER NOT NULL DEFAULT 0,     -- 13 yes/no
  [LoEnabled]               INTEGER NOT NULL DEFAULT 0,     -- 14 yes/no
  [LoLimit]                 REAL NOT NULL DEFAULT 0,        -- 15 double
  [LoMessage]               TEXT(256) NOT NULL DEFAULT '',  -- 16 text(256)
  [LoSeverity]              INTEGER NOT NULL DEFAULT 0,     -- 17 long
  [LoAcknowledgeRequired]   INTEGER NOT NULL DEFAULT 0,     -- 18 yes/no
  [HiEnabled]               INTEGER NOT NULL DEFAULT 0,     -- 19 yes/no
  [HiLimit]                 REAL NOT NULL DEFAULT 0,        -- 20 double
  [HiMessage]               TEXT(256) NOT NULL DEFAULT '',  -- 21 text(256)
  [HiSeverity]              INTEGER NOT NULL DEFAULT 0,     -- 22 long
  [HiAcknowledgeRequired]   INTEGER NOT NULL DEFAULT 0,     -- 23 yes/no
  [HiHiEnabled]             INTEGER NOT NULL DEFAULT 0,     -- 24 yes/no
  [HiHiLimit]               REAL NOT NULL DEFAULT 0,        -- 25 double
  [HiHiMessage]             TEXT(256) NOT NULL DEFAULT '',  -- 26 text(256)
  [HiHiSeverity]            INTEGER NOT NULL DEFAULT 0,     -- 27 long
  [HiHiAcknowledgeRequired] INTEGER NOT NULL DEFAULT 0      -- 28 yes/no
);

CREATE TABLE [DeviceParameters] (
  [ID]                       INTEGER PRIMARY KEY,           --  1 long: row key
  [ParentID]                 INTEGER NOT NULL DEFAULT 0,    --  2 long: not read
  [Name]                     TEXT(51) NOT NULL DEFAULT '',  --  3 text(51): not read
  [Sequence]                 INTEGER NOT NULL DEFAULT 0,    --  4 long: selected on by name, not read
  [MaxReadCoils]             INTEGER NOT NULL DEFAULT 0,    --  5 long: limit 1
  [MaxReadInputs]            INTEGER NOT NULL DEFAULT 0,    --  6 long: limit 2
  [MaxReadHoldingRegisters]  INTEGER NOT NULL DEFAULT 0,    --  7 long: limit 3
  [MaxReadInputRegisters]    INTEGER NOT NULL DEFAULT 0,    --  8 long: limit 4
  [OptionFlag1]              INTEGER NOT NULL DEFAULT 0,    --  9 yes/no: limit 5
  [OptionFlag2]              INTEGER NOT NULL DEFAULT 0,    -- 10 yes/no: limit 6
  [OptionFlag3]              INTEGER NOT NULL DEFAULT 0,    -- 11 yes/no: limit 7
  [OptionFlag4]              INTEGER NOT NULL DEFAULT 0,    -- 12 yes/no: limit 8
  [MaxWriteCoils]            INTEGER NOT NULL DEFAULT 0,    -- 13 long: limit 9
  [MaxWriteHoldingRegisters] INTEGER NOT NULL DEFAULT 0,    -- 14 long: limit 10
  [OptionValue1]             INTEGER NOT NULL DEFAULT 0,    -- 15 long: limit 11
  [OptionValue2]             INTEGER NOT NULL DEFAULT 0,    -- 16 long: limit 12
  [FunctionFlag1]            INTEGER NOT NULL DEFAULT 0,    -- 17 yes/no
  [FunctionFlag2]            INTEGER NOT NULL DEFAULT 0,    -- 18 yes/no
  [FunctionFlag3]            INTEGER NOT NULL DEFAULT 0,    -- 19 yes/no
  [FunctionFlag4]            INTEGER NOT NULL DEFAULT 0,    -- 20 yes/no
  [FunctionFlag5]            INTEGER NOT NULL DEFAULT 0,    -- 21 yes/no
  [FunctionFlag6]            INTEGER NOT NULL DEFAULT 0,    -- 22 yes/no
  [FunctionFlag7]            INTEGER NOT NULL DEFAULT 0,    -- 23 yes/no
  [FunctionFlag8]            INTEGER NOT NULL DEFAULT 0,    -- 24 yes/no
  [FunctionFlag9]            INTEGER NOT NULL DEFAULT 0,    -- 25 yes/no
  [FunctionFlag10]           INTEGER NOT NULL DEFAULT 0,    -- 26 yes/no
  [FunctionFlag11]           INTEGER NOT NULL DEFAULT 0,    -- 27 yes/no
  [FunctionFlag12]           INTEGER NOT NULL DEFAULT 0,    -- 28 yes/no
  [FunctionFlag13]           INTEGER NOT NULL DEFAULT 0,    -- 29 yes/no
  [FunctionFlag14]           INTEGER NOT NULL DEFAULT 0,    -- 30 yes/no
  [FunctionFlag15]           INTEGER NOT NULL DEFAULT 0,    -- 31 yes/no
  [FunctionFlag16]           INTEGER NOT NULL DEFAULT 0,    -- 32 yes/no
  [FunctionFlag17]           INTEGER NOT NULL DEFAULT 0,    -- 33 yes/no
  [FunctionFlag18]           INTEGER NOT NULL DEFAULT 0,    -- 34 yes/no
  [FunctionFlag19]           INTEGER NOT NULL DEFAULT 0,    -- 35 yes/no
  [FunctionFlag20]           INTEGER NOT NULL DEFAULT 0,    -- 36 yes/no
  [FunctionFlag21]           INTEGER NOT NULL DEFAULT 0,    -- 37 yes/no
  [WordOrder]                INTEGER NOT NULL DEFAULT 0,    -- 38 yes/no: parameter flag 1
  [ByteSwap]                 INTEGER NOT NULL DEFAULT 0     -- 39 yes/no: parameter flag 2
);

-- The rows of an empty configuration ------------------------------------------------------------
-- Table IDs: the address-space tables 1 to 13 in load order, then the configuration-wide tables.
INSERT INTO [TableIDs] ([TableID], [TableName]) VALUES
  (1, 'Template1FoldersRoot'),
  (2, 'Template1Folders'),
  (3, 'Template1DataItemsRoot'),
  (4, 'Template1DataItems'),
  (5, 'Template2FoldersRoot'),
  (6, 'Template2Folders'),
  (7, 'Template2DataItemsRoot'),
  (8, 'Template2DataItems'),
  (9, 'Ports'),
  (10, 'Devices'),
  (11, 'Folders'),
  (12, 'DataItemsRoot'),
  (13, 'DataItems'),
  (14, 'Conversions'),
  (15, 'SimulationSignals'),
  (16, 'DigitalAlarmDefinitions'),
  (17, 'LimitAlarmDefinitions'),
  (18, 'DeviceParameters');
-- Counters: "$" for every table, "$Del$" for the address-space tables; all at their start.
INSERT INTO [IDSequences] ([SeqName], [ID]) VALUES
  ('$Template1FoldersRoot', 1),
  ('$Template1Folders', 1),
  ('$Template1DataItemsRoot', 1),
  ('$Template1DataItems', 1),
  ('$Template2FoldersRoot', 1),
  ('$Template2Folders', 1),
  ('$Template2DataItemsRoot', 1),
  ('$Template2DataItems', 1),
  ('$Ports', 1),
  ('$Devices', 1),
  ('$Folders', 1),
  ('$DataItemsRoot', 1),
  ('$DataItems', 1),
  ('$Conversions', 1),
  ('$SimulationSignals', 1),
  ('$DigitalAlarmDefinitions', 1),
  ('$LimitAlarmDefinitions', 1),
  ('$DeviceParameters', 1),
  ('$Del$Template1FoldersRoot', 1),
  ('$Del$Template1Folders', 1),
  ('$Del$Template1DataItemsRoot', 1),
  ('$Del$Template1DataItems', 1),
  ('$Del$Template2FoldersRoot', 1),
  ('$Del$Template2Folders', 1),
  ('$Del$Template2DataItemsRoot', 1),
  ('$Del$Template2DataItems', 1),
  ('$Del$Ports', 1),
  ('$Del$Devices', 1),
  ('$Del$Folders', 1),
  ('$Del$DataItemsRoot', 1),
  ('$Del$DataItems', 1);
