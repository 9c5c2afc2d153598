// proctimeline: start a command (or attach to processes already running),
// watch every process of it while it runs, then show what happened: which
// processes existed, their states over time (running on a processor or
// waiting for one, sleeping, zombie...), their parents, policies and nice
// values, and who held each processor.
//
//   proctimeline [-i MS] [-t SECONDS] [-o FILE.svg] [-c FILE.csv] [--trace FILE.json]
//                [--live] [-q] [--] COMMAND [ARG...]
//   proctimeline -p PID[,PID...] [options]
//
// The command runs as a foreground job of its own (Ctrl-C reaches it, typed
// input too); the recorder looks at its processes every MS milliseconds,
// draws them live in the terminal with --live, and afterwards prints a text
// timeline on standard error and writes the picture, the samples and the
// trace where asked. The exit status is the command's, as a shell reports
// it; with -p, 0 once the watching is over; 1 instead of 0 when an output
// (the text included) could not be written.
#include "options.h"
#include "session.h"

int main(int argc, char *argv[])
{
    options::Settings settings;
    if (const auto status = options::parse(argc, argv, settings)) {
        return *status;
    }
    return session::run(settings);
}
