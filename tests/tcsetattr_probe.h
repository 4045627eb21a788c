// Records every termios record the process hands to tcsetattr. A pty does not
// keep character size and parity as written, so those are checked here.
#ifndef ENROLINK_TESTS_TCSETATTR_PROBE_H
#define ENROLINK_TESTS_TCSETATTR_PROBE_H

#include <termios.h>

#include <vector>

std::vector<termios> tcsetattr_calls();
void forget_tcsetattr_calls();

#endif
