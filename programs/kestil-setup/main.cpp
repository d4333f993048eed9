/*
 * Hands the arguments, without the program name, to RunSetup and exits with its result.
 */
#include <string>
#include <vector>

#include "clientinstall/setup.h"

int main(int argc, char** argv) {
  return kestil::clientinstall::RunSetup(std::vector<std::string>(argv + 1, argv + argc));
}
