// Whether the live view has a terminal to draw on, asked before anything is
// drawn or written. Apart from live.cpp: <term.h> defines names (lines,
// columns...) as macros.
#include "live.h"

#include <curses.h>
#include <term.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace live
{

std::string unusable()
{
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return std::string("no terminal to draw on (/dev/tty: ") + std::strerror(errno) + ")";
    }
    int error = 0;
    const int status = setupterm(nullptr, fd, &error);
    close(fd);
    if (status != OK) {
        const char *type = std::getenv("TERM");
        return std::string("the terminal type \"") + (type != nullptr ? type : "") +
               "\" has no description (TERM)";
    }
    del_curterm(cur_term);
    return "";
}

bool shares_terminal(int fd)
{
    // tcgetsid() answers only for the caller's controlling terminal.
    return isatty(fd) != 0 && tcgetsid(fd) != -1;
}

} // namespace live
