/*
 * Runs no Windows system programs and hands names back unchanged.
 */
#include "ui/core/system_program.hpp"

namespace quorvex::ui {

bool runsWindowsSystemPrograms() { return false; }

QString systemProgram(const QString& fileName) { return fileName; }

}  // namespace quorvex::ui
