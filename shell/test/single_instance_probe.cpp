// One start of the single-instance check by itself, for the tests:
//
//   quorvex_single_instance_probe <name> [argument ...]
//
// Waits for a line on standard input (so that a test can let several probes
// go at the same moment), runs the check for <name> with the arguments and
// prints "instance" or "handed over". An instance then prints the first
// argument list a later start hands it as "received <JSON array>" and ends
// (after 60 s without one, it ends all the same).
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

#include "shell/plugins/local_socket_single_instance.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvex_single_instance_probe <name> [argument ...]\n");
    return 2;
  }
  const QString name = QString::fromLocal8Bit(argv[1]);
  QStringList arguments;
  for (int i = 2; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  std::string go;
  std::getline(std::cin, go);

  quorvex::shell::LocalSocketSingleInstance check;
  const bool instance = check.ensureSingleInstance(name, arguments, [](QStringList received) {
    std::printf("received %s\n", quorvex::shell::LocalSocketSingleInstance::encode(received).constData());
    std::fflush(stdout);
    QCoreApplication::quit();
  });
  std::printf("%s\n", instance ? "instance" : "handed over");
  std::fflush(stdout);
  if (!instance) return 0;
  QTimer::singleShot(60000, &application, &QCoreApplication::quit);
  return QCoreApplication::exec();
}
