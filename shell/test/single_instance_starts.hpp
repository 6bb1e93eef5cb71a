#pragma once
// Starts of the single-instance check in processes of their own
// (test/single_instance_probe.cpp) for the tests, each with a name of its
// own, so that no test meets a running product or another test.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>

namespace quorvex::shell::test {

QString uniqueName();

// How a probe is started besides its arguments (its environment, its folder).
using Prepare = std::function<void(QProcess&)>;

// The test's environment with `home` as HOME (and no XDG_DATA_HOME), so that
// a check without a runtime folder leaves its files there.
QProcessEnvironment environmentWithHome(const QString& home);

// A started probe waiting for "go"; nullptr (with the reasons in `failures`)
// when it cannot be started.
std::unique_ptr<QProcess> startedProbe(const QStringList& arguments, QString& failures, const Prepare& prepare = {});

// The first line a probe prints ("instance" or "handed over"), or "" when it
// prints none in time; what it printed so far stays in `output`.
QString firstLine(QProcess& probe, QByteArray& output);

// Two starts of `name` let go at the same moment: exactly one runs, and the
// other's arguments reach it (gtest failures otherwise). `prepare[i]` readies
// start i; `printed`, when given, gets what both printed on standard error.
void raceTwoStarts(const QString& name, const std::array<Prepare, 2>& prepare = {}, QString* printed = nullptr);

}  // namespace quorvex::shell::test
