#pragma once
// One line from the console with echo off, for passphrase prompts. Blocks the
// calling thread.

#include <optional>
#include <string>

namespace ruvo::util {

// The line without its line end, or nullopt when the input has ended (or
// cannot be read). Echo is switched off while a terminal is read and
// restored afterwards; input that is not a terminal is read as it comes.
std::optional<std::string> read_console_line_without_echo();

// Makes the console show ECMA-48 colour sequences (Windows consoles need
// virtual-terminal processing switched on; elsewhere nothing to do).
void enable_console_colours();

}  // namespace ruvo::util
