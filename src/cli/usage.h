// The usage text of the command-line tool.
#pragma once

#include <cstdio>
#include <string>

namespace quillmere::cli {

// The usage text in `lang` (a supported tag).
std::string UsageText(const std::string& lang);
// Writes the usage text in the environment's language.
void PrintUsage(std::FILE* out);

}  // namespace quillmere::cli
