// enrolink-sim: a virtual module on a pseudo-terminal. Prints the device path
// on the first line of standard output and its control socket's path on the
// second, then answers every request until it gets SIGINT, SIGTERM or
// SIGHUP. One line on standard error per request. After each hang-up it
// comes back on a new pty, whose path it prints on a line of its own.
//
// Its pieces: options (the command line), help (--help), server (the run:
// the line to the host, the control socket, the signals), line (the pty
// and its link), simulator (the answers), log (standard error).
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "common/streams.h"
#include "common/usage.h"
#include "sim/help.h"
#include "sim/options.h"
#include "sim/server.h"

namespace {

constexpr char kProgram[] = "enrolink-sim";

// --help and --version: exit 1 with the system's text when the text could
// not be written.
int print_and_close(const std::string &text) {
    // The whole text in one write at the close, so that a failure is
    // reported with the system's own reason.
    static char buffer[1 << 16];
    (void)std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::cout << text;
    const std::string failure = common::close_stdout();
    if (failure.empty()) {
        return 0;
    }
    std::cerr << kProgram << ": cannot write to standard output: " << failure << "\n";
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const vmod::program::Options options = vmod::program::options_from(argc, argv);
        if (options.help) {
            return print_and_close(vmod::program::usage());
        }
        if (options.version) {
            return print_and_close(common::version_text(kProgram));
        }
        return vmod::program::serve(options);
    } catch (const common::UsageError &e) {
        common::report_usage_error(kProgram, e);
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "enrolink-sim: " << e.what() << "\n";
        return 1;
    }
}
