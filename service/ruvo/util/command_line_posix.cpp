/*
 * Copies the argc arguments, byte for byte, into strings the caller owns.
 */
#include "ruvo/util/command_line.hpp"

namespace ruvo::util {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace ruvo::util
