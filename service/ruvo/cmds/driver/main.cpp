// The set-up driver as a program (see setup_driver.hpp).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ruvo/cmds/driver/setup_driver.hpp"

int main(int argc, char** argv) {
  try {
    return ruvo::cmds::run_setup_driver(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << '\n';
    return 1;
  }
}
