/*
 * Linux check for whether standard output is a terminal.
 */
#include <unistd.h>

#include "clientcli/output_style.h"

namespace kestil::clientcli {

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace kestil::clientcli
