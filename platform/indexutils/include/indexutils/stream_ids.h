// The text forms that name a stream component on the wire, and the names of
// its log files. A stream id is "<stream>*<second>*<third>": the three path
// parts of a component's log directory below its database folder. A view
// component id (one entry of a stream's directory information) is
// "<second>*<third>", so "<stream folder>*<view component id>" is a stream id
// too. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace I2::Utils {

// The stream id of a component. Parts that hold '*' make an id the
// splitters refuse.
std::string MangleStreamId(const std::string& streamName, const std::string& secondId,
                           const std::string& thirdId);

// Splits a stream id into its three parts. Error 22, outputs untouched, when
// the text does not hold exactly three parts or a part is not a safe path
// name (so a bare database name is refused).
CZuError DeMangleStreamId(const std::string& streamId, std::string& streamName,
                          std::string& secondId, std::string& thirdId);

// Splits a view component id into the second and third identifier, with the
// same refusals as DeMangleStreamId.
CZuError DeMangleViewComponentId(const std::string& componentId, std::string& secondId,
                                 std::string& thirdId);

// The name of a component's log file number n (counted from 1).
std::string makeLogfileName(uint64_t number);
// The number n of a name that makeLogfileName(n) gives; false for any other
// name.
bool LogfileNumber(const std::string& name, uint64_t& number);
// The number of a log file name, strictly: error 22, number untouched, for
// a name that makeLogfileName does not give or a number beyond 32 bits.
CZuError makeLogfileNumber(const std::string& name, uint32_t& number);

}  // namespace I2::Utils
