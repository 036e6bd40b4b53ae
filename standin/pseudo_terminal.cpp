#include "pseudo_terminal.hpp"

#include "fail.hpp"

#include <cstdlib>
#include <fcntl.h>

pseudo_terminal open_pseudo_terminal(int flags)
{
    // Close-on-exec: a child that kept the master open would never see the line hang up.
    pseudo_terminal opened{unique_fd{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | flags)}, {}};
    if (!opened.master)
        fail("posix_openpt");
    char name[128];
    if (::grantpt(opened.master.get()) != 0 || ::unlockpt(opened.master.get()) != 0 ||
        ::ptsname_r(opened.master.get(), name, sizeof name) != 0)
        fail("pseudo-terminal set-up");
    opened.path = name;
    return opened;
}
