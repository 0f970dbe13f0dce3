@0xc354a7b0793e9cee;
# The object broker's common wire types: results, identifiers, times, strings and values as the
# object model holds them, the base interface every remote interface extends, and the activation
# interface a listener offers on each connection. Interfaces of a component are declared in
# their own schema, each one extending Unknown, with HResult results and out-parameters as
# result fields.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("broker_wire");

# HRESULT, its 32 bits as they are.
using HResult = Int32;

# FILETIME: 100-nanosecond ticks since 1601-01-01 UTC (dwHighDateTime:dwLowDateTime).
using FileTime = UInt64;

# GUID. data4 holds Data4[0] in its most significant byte, so the hex digits read as the
# registry form does.
struct Guid {
  data1 @0 :UInt32;
  data2 @1 :UInt16;
  data3 @2 :UInt16;
  data4 @3 :UInt64;
}

# BSTR: a null string is not an empty one.
struct BStr {
  union {
    null @0 :Void;
    # The string's bytes: UTF-16LE code units (the byte length may be odd, as a BSTR's may be).
    text @1 :Data;
  }
}

# DECIMAL: (Hi32:Lo64) / 10^scale, negative when sign is 0x80; passed on as it is.
struct Decimal {
  scale @0 :UInt8;
  sign @1 :UInt8;
  hi32 @2 :UInt32;
  lo64 @3 :UInt64;
}

# VARIANT: one member per VARTYPE a value may hold.
struct Variant {
  union {
    empty @0 :Void;
    null @1 :Void;
    i1 @2 :Int8;
    i2 @3 :Int16;
    i4 @4 :Int32;
    ui1 @5 :UInt8;
    ui2 @6 :UInt16;
    ui4 @7 :UInt32;
    int @8 :Int32;
    uint @9 :UInt32;
    r4 @10 :Float32;
    r8 @11 :Float64;
    cy @12 :Int64;         # ten-thousandths
    date @13 :Float64;     # days since 1899-12-30
    bstr @14 :BStr;
    bool @15 :Int16;       # VARIANT_BOOL as held (VARIANT_TRUE is -1)
    error @16 :HResult;
    decimal @17 :Decimal;
    array @18 :SafeArray;  # VT_ARRAY | element type
    nullArray @19 :UInt16; # VT_ARRAY | this element type, with no array
  }
}

# SAFEARRAY of one dimension: its lower bound and its elements, by element type.
struct SafeArray {
  lowerBound @0 :Int32;
  union {
    i1 @1 :List(Int8);
    i2 @2 :List(Int16);
    i4 @3 :List(Int32);
    ui1 @4 :List(UInt8);
    ui2 @5 :List(UInt16);
    ui4 @6 :List(UInt32);
    int @7 :List(Int32);
    uint @8 :List(UInt32);
    r4 @9 :List(Float32);
    r8 @10 :List(Float64);
    cy @11 :List(Int64);
    date @12 :List(Float64);
    bstr @13 :List(BStr);
    bool @14 :List(Int16);
    error @15 :List(HResult);
    decimal @16 :List(Decimal);
    variant @17 :List(Variant);
  }
}

# Every remote object: one capability per object and connection, whatever interfaces of it the
# peer uses. QueryInterface answers the same capability when the object has the interface.
interface Unknown {
  queryInterface @0 (iid :Guid) -> (hr :HResult, object :Unknown);
}

# Offered by a listener on each connection: creates an object of a class and answers the
# interface asked for.
interface Activator {
  createInstance @0 (clsid :Guid, iid :Guid) -> (hr :HResult, object :Unknown);
}
