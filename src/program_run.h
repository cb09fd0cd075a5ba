// One run of the program, from the banner to its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comment_filter.h"
#include "platform/platform.h"
#include "run_services.h"

namespace grelmota {

// Carries out the phases of one run in their fixed order. Every end of a run, a stop, a
// failure and a break included, returns the exit status 0.
int runProgram(Platform& platform, std::string_view commandTail);

void printBanner(RunServices& services);
void printReport(RunServices& services, const FilterTally& tally);

// The summary's text of n: a leading blank, then the digits up to 9,999,999 and above that
// seven significant digits in exponent form, such as " 1.234568E+07".
std::string numberText(std::uint64_t n);

}  // namespace grelmota
