// The description of the stations a simulator serves: a small line format.
//
//   # A comment runs to the end of its line.
//   station 1                       the lines after it describe station 1 (1 to 247)
//   holding 1 float const 21.5      holding registers 1-2 hold a float constant
//   holding 3 ramp 0 1000 60s       register 3 (uint16) rises from 0 to 1000 in 60 s, again and
//   again input-register 1 int16 sine 0 500 30s   500 × sin(2π t / 30 s) around 0 input-register 2
//   uint32 counter 0 1 1s  counts up by 1 every second (registers 2-3) coil 1 const 1
//   discrete-input 4 counter 0 1 2s toggles every 2 s
//   station 2 high-word-first       32-bit values of station 2 put their high half first
//
// An entry: TABLE ADDRESS [TYPE] SOURCE ARGUMENTS...
//   TABLE    coil, discrete-input, input-register or holding-register (also: coils, discrete,
//            input-registers, holding, ...: the names the configuration tool takes)
//   ADDRESS  the first Modbus address, from 1, as the configuration names it
//   TYPE     bool, int16, uint16, int32, uint32 or float; default bool for coils and discrete
//            inputs, uint16 for registers. 32-bit types take two registers, low half first
//            unless the station says high-word-first.
//   SOURCE   const VALUE | ramp FROM TO PERIOD | sine CENTRE AMPLITUDE PERIOD |
//            counter START STEP INTERVAL
//            Times are seconds, or a number with ms, s, min or h. Time counts from the start.
// Integer types take the value rounded to a whole number, wrapped to their width as a counter
// wraps; a bit (and a bool) is set when that whole number is odd.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zvsim {

// A description that cannot be understood; its text names the place.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Table { Coils = 0, DiscreteInputs = 1, InputRegisters = 3, HoldingRegisters = 4 };
enum class Type { Bool, Int16, UInt16, Int32, UInt32, Float };
enum class Shape { Const, Ramp, Sine, Counter };

struct Entry {
  Table table = Table::HoldingRegisters;
  int address = 1;  // 1-based
  Type type = Type::UInt16;
  Shape shape = Shape::Const;
  double a = 0,
         b = 0;  // const: value; ramp: from, to; sine: centre, amplitude; counter: start, step
  double seconds = 0;  // ramp and sine: the period; counter: the interval
  std::string text;    // the line as written, for messages

  // Coils or registers it occupies.
  int Count() const;
  // Its value `elapsed` seconds after the start.
  double ValueAt(double elapsed) const;
};

struct Station {
  int address = 1;
  bool highWordFirst = false;
  std::vector<Entry> entries;
};

// Reads description lines (`source` names them in messages) into `stations`, continuing the last
// station of `stations` when the lines begin with entries. Entries that overlap, addresses past
// 65536 and a station described twice are refused.
void ParseDescription(const std::string& text, const std::string& source,
                      std::vector<Station>* stations);

// The words the description takes for tables, for the configuration tool's names.
const char* TableName(Table table);

}  // namespace zvsim
