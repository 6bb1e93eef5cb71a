#pragma once
// The display the shell's test program runs on, set up before the
// application object exists.

namespace quorvex::shell::test {

void prepareTestDisplay(int argc, char** argv);

}  // namespace quorvex::shell::test
